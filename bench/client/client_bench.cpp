// Searches per second on one connection to a real slapd, with 1 and 64 requests
// outstanding: this client (one io_context thread) beside libldap's asynchronous
// API (ldap_search_ext + ldap_result, one thread), in one run against one slapd.
// Both read every attribute value of every entry. Ends with a table and ratios.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "bench/client/libldap_searches.h"
#include "tests/support/run_blocking.h"
#include "ldap/client/conn.h"
#include "ldap/ldap.h"
#include "tests/support/slapd/slapd.h"

namespace {

namespace asio = boost::asio;

// Searches per benchmark iteration, shared out between the callers.
constexpr int searchesPerIteration = 2000;
constexpr const char* searchBase = "ou=people,dc=example,dc=com";
// Must match exactly one entry, because searchLoop treats another number of results as a failure.
constexpr const char* searchFilter = "(uid=alice)";

// Set by main before the benchmarks run; both sides take the server's address from it when they
// first connect.
testsupport::Slapd* slapd = nullptr;

// CPU seconds of this whole process (both sides' client work; slapd is another process).
double processCPUSeconds() {
  // RUSAGE_SELF adds up all threads of the process, so work on the io_context thread is counted
  // too.
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Setting the processed items makes the library derive items_per_second, which the reporter
// collects. The CPU counter is an average per search: 0.05 s over 2000 searches gives 25 us.
void reportCPU(benchmark::State& state, double cpuStart) {
  const double searches = double(state.iterations()) * searchesPerIteration;
  state.SetItemsProcessed(static_cast<int64_t>(searches));
  state.counters["client_cpu_us"] = (processCPUSeconds() - cpuStart) * 1e6 / searches;
}

// --- this client -----------------------------------------------------------

struct ourSide {
  // Declared first and so destroyed last, after the connection and the work guard that depend on
  // it.
  asio::io_context io;
  std::thread runner;
  // Keeps io.run() from returning while no operation is pending, such as before the dial or
  // between benchmarks.
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  ldap::ConnPtr conn;

  ourSide() {
    runner = std::thread([this] { io.run(); });
    // One thread runs `io`, and every search runs there: the connection needs no strand.
    auto dialled = testsupport::RunBlocking(io.get_executor(),
                                     ldap::Conn::Dial("tcp", slapd->Address(), ldap::Conn::duration::zero(),
                                                      ldap::Conn::Threads::One));
    if (!dialled) throw std::runtime_error(dialled.error().Text());
    conn = *dialled;
  }
  // The order matters: Close needs the running thread to complete, only then may the guard go so
  // that run() can return, and join waits for that.
  ~ourSide() {
    testsupport::RunBlocking(io.get_executor(), conn->Close());
    work.reset();
    runner.join();
  }
};

// Dials on the first call and keeps the connection, so the runs with 1 and 64 callers share it.
ourSide& ours() {
  static ourSide side;
  return side;
}

// The parameters are taken by value because the coroutine goes on after the call that started it
// has returned. The callers draw from one shared counter.
asio::awaitable<size_t> searchLoop(ldap::ConnPtr conn, std::shared_ptr<std::atomic<int>> left) {
  ldap::SearchRequest request;
  request.BaseDN = searchBase;
  request.Scope = ldap::ScopeWholeSubtree;
  request.Filter = searchFilter;
  size_t values = 0;
  // fetch_sub returns the value before the subtraction. A caller that sees 1 makes the last search
  // and those that see 0 or less stop, so a start value of 2000 gives 2000 searches for any number
  // of callers.
  while (left->fetch_sub(1) > 0) {
    auto found = co_await conn->Search(request);
    // The exception ends this coroutine and reaches the benchmark through its future.
    if (found.Err || !found.Result || found.Result->Entries.size() != 1) throw std::runtime_error("search failed");
    for (const auto& attribute : found.Result->Entries[0]->Attributes) values += attribute->Values.size();
  }
  co_return values;
}

// Each caller waits for its answer before it searches again, so the number of callers is the
// number of requests outstanding.
void BM_Search_veyrun(benchmark::State& state) {
  auto& side = ours();
  const int callers = static_cast<int>(state.range(0));
  const double cpuStart = processCPUSeconds();
  for (auto _ : state) {
    auto left = std::make_shared<std::atomic<int>>(searchesPerIteration);
    std::vector<std::future<size_t>> running;
    for (int i = 0; i < callers; ++i)
      running.push_back(asio::co_spawn(side.io, searchLoop(side.conn, left), asio::use_future));
    size_t values = 0;
    // Waits for the callers one by one and rethrows what a failed search threw.
    for (auto& r : running) values += r.get();
    benchmark::DoNotOptimize(values);
  }
  reportCPU(state, cpuStart);
}

// --- libldap ----------------------------------------------------------------

void BM_Search_libldap(benchmark::State& state) {
  // Connected once, before the CPU clock is read, and reused by later runs.
  static libldapSearcher* searcher = openLibldap("ldap://" + slapd->Address());
  const int outstanding = static_cast<int>(state.range(0));
  const double cpuStart = processCPUSeconds();
  for (auto _ : state) {
    benchmark::DoNotOptimize(libldapSearches(searcher, searchBase, searchFilter,
                                             outstanding, searchesPerIteration));
  }
  reportCPU(state, cpuStart);
}

// The benchmark thread mostly waits while another thread works, so its own CPU time would not show
// the rate; wall time does. Arg and UseRealTime also extend the name, as in
// BM_Search_veyrun/64/real_time.
BENCHMARK(BM_Search_veyrun)->Arg(1)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Search_libldap)->Arg(1)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);

class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> perSecond;
  std::map<std::string, double> cpuPerSearch;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      // With repetitions the median stands for the benchmark; otherwise the one run.
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      // The full name includes the argument, which keeps the figures for 1 and 64 apart.
      const std::string name = run.run_name.str();
      // Once a median is stored, single runs of that name are ignored; other aggregates such as
      // the mean are skipped as well.
      if (!median && (run.run_type != Run::RT_Iteration || medians.count(name))) continue;
      if (median) medians.insert(name);
      if (auto it = run.counters.find("items_per_second"); it != run.counters.end()) perSecond[name] = it->second;
      if (auto it = run.counters.find("client_cpu_us"); it != run.counters.end()) cpuPerSearch[name] = it->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }

 private:
  std::set<std::string> medians;
};

}  // namespace

int main(int argc, char** argv) {
  // Lives until main returns, so the server stays up for all the benchmarks.
  testsupport::Slapd server;
  slapd = &server;
  benchmark::Initialize(&argc, argv);
  CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::printf("\nsearches per second on one connection to slapd (filter %s, one entry each)\n", searchFilter);
  std::printf("%-12s %14s %14s %8s %18s %18s\n", "outstanding", "veyrun", "libldap", "ratio",
              "veyrun cpu us/op", "libldap cpu us/op");
  for (const char* n : {"1", "64"}) {
    // Has to match the registered names exactly, including the suffix that UseRealTime adds.
    const std::string oursName = std::string("BM_Search_veyrun/") + n + "/real_time";
    const std::string theirsName = std::string("BM_Search_libldap/") + n + "/real_time";
    auto ours = reporter.perSecond.find(oursName);
    auto theirs = reporter.perSecond.find(theirsName);
    if (ours == reporter.perSecond.end() || theirs == reporter.perSecond.end()) continue;
    // These are rates, so a ratio above 1 means veyrun completes more searches per second.
    std::printf("%-12s %14.0f %14.0f %8.2f %18.1f %18.1f\n", n, ours->second, theirs->second,
                ours->second / theirs->second, reporter.cpuPerSearch[oursName], reporter.cpuPerSearch[theirsName]);
  }
  return 0;
}
