// Searches per second on one connection to a real slapd, with 1 and 64 requests
// outstanding: this client (one io_context thread) beside libldap's asynchronous
// API (ldap_search_ext + ldap_result, one thread), in one run against one slapd.
// Both read every attribute value of every entry. Ends with a table and ratios.
#include <benchmark/benchmark.h>
#include <ldap.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "ldap/client/blocking.h"
#include "ldap/client/conn.h"
#include "ldap/ldap.h"
#include "tests/support/slapd/slapd.h"

namespace {

namespace asio = boost::asio;

// Searches per benchmark iteration, shared out between the callers.
constexpr int searchesPerIteration = 2000;
constexpr const char* searchFilter = "(uid=alice)";

testsupport::Slapd* slapd = nullptr;

// --- this client -----------------------------------------------------------

struct ourSide {
  asio::io_context io;
  std::thread runner;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  ldap::ConnPtr conn;

  ourSide() {
    runner = std::thread([this] { io.run(); });
    auto dialled = ldap::RunBlocking(io.get_executor(), ldap::Conn::Dial("tcp", slapd->Address()));
    if (!dialled) throw std::runtime_error(dialled.error().Text());
    conn = *dialled;
  }
  ~ourSide() {
    ldap::RunBlocking(io.get_executor(), conn->Close());
    work.reset();
    runner.join();
  }
};

ourSide& ours() {
  static ourSide side;
  return side;
}

asio::awaitable<size_t> searchLoop(ldap::ConnPtr conn, std::shared_ptr<std::atomic<int>> left) {
  ldap::SearchRequest request;
  request.BaseDN = std::string(testsupport::Slapd::BaseDN);
  request.Scope = ldap::ScopeWholeSubtree;
  request.Filter = searchFilter;
  size_t values = 0;
  while (left->fetch_sub(1) > 0) {
    auto found = co_await conn->Search(request);
    if (found.Err || !found.Result || found.Result->Entries.size() != 1) throw std::runtime_error("search failed");
    for (const auto& attribute : found.Result->Entries[0]->Attributes) values += attribute->Values.size();
  }
  co_return values;
}

void BM_Search_veyrun(benchmark::State& state) {
  auto& side = ours();
  const int callers = static_cast<int>(state.range(0));
  for (auto _ : state) {
    auto left = std::make_shared<std::atomic<int>>(searchesPerIteration);
    std::vector<std::future<size_t>> running;
    for (int i = 0; i < callers; ++i)
      running.push_back(asio::co_spawn(side.io, searchLoop(side.conn, left), asio::use_future));
    size_t values = 0;
    for (auto& r : running) values += r.get();
    benchmark::DoNotOptimize(values);
  }
  state.SetItemsProcessed(state.iterations() * searchesPerIteration);
}

// --- libldap ----------------------------------------------------------------

LDAP* openLibldap() {
  LDAP* ld = nullptr;
  std::string uri = "ldap://" + slapd->Address();
  if (ldap_initialize(&ld, uri.c_str()) != LDAP_SUCCESS) throw std::runtime_error("ldap_initialize");
  int version = LDAP_VERSION3;
  ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  return ld;
}

int startLibldapSearch(LDAP* ld) {
  int msgid = 0;
  int rc = ldap_search_ext(ld, std::string(testsupport::Slapd::BaseDN).c_str(), LDAP_SCOPE_SUBTREE,
                           searchFilter, nullptr, 0, nullptr, nullptr, nullptr, 0, &msgid);
  if (rc != LDAP_SUCCESS) throw std::runtime_error(ldap_err2string(rc));
  return msgid;
}

// Reads every value of every entry of one complete result, as the other side does.
size_t readLibldapResult(LDAP* ld, LDAPMessage* result) {
  size_t values = 0, entries = 0;
  for (LDAPMessage* e = ldap_first_entry(ld, result); e != nullptr; e = ldap_next_entry(ld, e)) {
    ++entries;
    char* dn = ldap_get_dn(ld, e);
    ldap_memfree(dn);
    BerElement* ber = nullptr;
    for (char* a = ldap_first_attribute(ld, e, &ber); a != nullptr; a = ldap_next_attribute(ld, e, ber)) {
      berval** vals = ldap_get_values_len(ld, e, a);
      values += static_cast<size_t>(ldap_count_values_len(vals));
      ldap_value_free_len(vals);
      ldap_memfree(a);
    }
    ber_free(ber, 0);
  }
  int err = 0;
  ldap_parse_result(ld, result, &err, nullptr, nullptr, nullptr, nullptr, 0);
  if (err != LDAP_SUCCESS || entries != 1) throw std::runtime_error("libldap search failed");
  return values;
}

void BM_Search_libldap(benchmark::State& state) {
  static LDAP* ld = openLibldap();
  const int outstanding = static_cast<int>(state.range(0));
  for (auto _ : state) {
    int started = 0, done = 0;
    size_t values = 0;
    for (; started < outstanding && started < searchesPerIteration; ++started) startLibldapSearch(ld);
    while (done < searchesPerIteration) {
      LDAPMessage* result = nullptr;
      // A whole result (entries and done) of any outstanding search.
      int type = ldap_result(ld, LDAP_RES_ANY, LDAP_MSG_ALL, nullptr, &result);
      if (type != LDAP_RES_SEARCH_RESULT) throw std::runtime_error("ldap_result");
      values += readLibldapResult(ld, result);
      ldap_msgfree(result);
      ++done;
      if (started < searchesPerIteration) {
        startLibldapSearch(ld);
        ++started;
      }
    }
    benchmark::DoNotOptimize(values);
  }
  state.SetItemsProcessed(state.iterations() * searchesPerIteration);
}

BENCHMARK(BM_Search_veyrun)->Arg(1)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Search_libldap)->Arg(1)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);

class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> perSecond;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      auto it = run.counters.find("items_per_second");
      if (it != run.counters.end()) perSecond[run.benchmark_name()] = it->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  testsupport::Slapd server;
  slapd = &server;
  benchmark::Initialize(&argc, argv);
  CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::printf("\nsearches per second on one connection to slapd (filter %s, one entry each)\n", searchFilter);
  std::printf("%-12s %14s %14s %8s\n", "outstanding", "veyrun", "libldap", "ratio");
  for (const char* n : {"1", "64"}) {
    auto ours = reporter.perSecond.find(std::string("BM_Search_veyrun/") + n + "/real_time");
    auto theirs = reporter.perSecond.find(std::string("BM_Search_libldap/") + n + "/real_time");
    if (ours == reporter.perSecond.end() || theirs == reporter.perSecond.end()) continue;
    std::printf("%-12s %14.0f %14.0f %8.2f\n", n, ours->second, theirs->second, ours->second / theirs->second);
  }
  return 0;
}
