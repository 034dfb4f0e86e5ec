// A closed-loop LDAP load generator on OpenLDAP's client library: C connections,
// each with one request in flight, spread over T threads, for a fixed window
// after a warm-up. Every answer is checked (result code 0, and exactly one entry
// for a search). Prints one line:
//   RESULT mode=M conns=C threads=T window_s=S ops=N ops_s=R errors=E p50_us=L p99_us=L
// (latency percentiles of the counted operations) and, with -P, the server's CPU time per operation over the same window
// (server_cpu_us_per_op=U), which a busy machine disturbs far less than the rate.
// With -N, a fixed count instead of a window: N operations spread evenly over
// the connections, no warm-up, -d the most they may take (fewer in time fails);
// N = 0 only connects, binds each connection and unbinds.
//
// usage: ldapload -H uri -m bind|search|mail [-c conns] [-t threads] [-d seconds]
//                 [-w warmup] [-N count] [-n users] -D dn-template-with-%d
//                 -B search-base [-P server-pid]
// Users are user0..user(n-1) with the password passN; search looks one up by
// uid, mail by its address userN@example.com.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#define LDAP_DEPRECATED 0
#include <ldap.h>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string uri;
  std::string mode = "search";
  int conns = 1;
  int threads = 1;
  double duration = 5;
  double warmup = 1;
  int users = 100;
  long long count = -1;  // -N; below 0: a window of -d seconds
  std::string dnTemplate;
  std::string base;
  int serverPid = 0;
};

// User plus system CPU seconds of a process so far, from /proc (Linux); -1 when unknown.
double cpuSeconds(int pid) {
  if (pid <= 0) return -1;
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return -1;
  char buf[1024];
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = '\0';
  // Fields after the command name, which is in parentheses and may hold blanks.
  const char* p = std::strrchr(buf, ')');
  if (!p) return -1;
  unsigned long long utime = 0, stime = 0;
  if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2)
    return -1;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: ldapload -H uri -m bind|search|mail [-c conns] [-t threads] [-d seconds]\n"
               "                [-w warmup] [-N count] [-n users] -D dn-template-with-%%d\n"
               "                -B search-base [-P server-pid]\n");
  std::exit(2);
}

std::string format(const std::string& tmpl, int n) {
  auto at = tmpl.find("%d");
  return tmpl.substr(0, at) + std::to_string(n) + tmpl.substr(at + 2);
}

// Latencies in buckets about 1% wide from 1 us to 10 s: a fixed size whatever the
// number of operations. Bucket i below 1000 is i us; above, 1000 * 1.01^k us.
class LatencyHistogram {
 public:
  void Add(Clock::duration d) {
    const double us = static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
    ++counts_[index(us)];
  }
  void Merge(const LatencyHistogram& o) {
    for (size_t i = 0; i < counts_.size(); ++i) counts_[i] += o.counts_[i];
  }
  // The upper bound in us of the bucket holding the q-quantile (0 when empty).
  [[nodiscard]] double Quantile(double q) const {
    uint64_t total = 0;
    for (auto c : counts_) total += c;
    if (total == 0) return 0;
    const auto want = static_cast<uint64_t>(q * static_cast<double>(total - 1)) + 1;
    uint64_t seen = 0;
    for (size_t i = 0; i < counts_.size(); ++i)
      if ((seen += counts_[i]) >= want) return upper(i);
    return upper(counts_.size() - 1);
  }

 private:
  static constexpr size_t linear = 1000;
  static constexpr size_t logarithmic = 926;  // 1000 * 1.01^926 is about 10 s
  static size_t index(double us) {
    if (us < linear) return static_cast<size_t>(us);
    const auto k = static_cast<size_t>(std::log(us / linear) / std::log(1.01));
    return linear + std::min(k, logarithmic - 1);
  }
  static double upper(size_t i) {
    return i < linear ? static_cast<double>(i + 1) : linear * std::pow(1.01, static_cast<double>(i - linear + 1));
  }
  std::array<uint64_t, linear + logarithmic> counts_{};
};

struct Conn {
  LDAP* ld = nullptr;
  int fd = -1;
  int msgid = -1;
  int entries = 0;  // of the search in flight
  long long remaining = -1;  // operations left to send with -N
  Clock::time_point sent;
  std::string dn, password;  // kept alive while a bind is in flight
};

struct Shared {
  const Options* opt;
  Clock::time_point start, end;
  std::atomic<bool> failed{false};
};

struct ThreadResult {
  uint64_t ops = 0;
  uint64_t errors = 0;
  std::string lastError;
  LatencyHistogram latency;
};

uint32_t nextRandom(uint64_t& state) {
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return static_cast<uint32_t>(state >> 16);
}

bool openConn(const Options& opt, int n, Conn& c, std::string& err) {
  if (ldap_initialize(&c.ld, opt.uri.c_str()) != LDAP_SUCCESS) {
    err = "ldap_initialize failed";
    return false;
  }
  int version = LDAP_VERSION3;
  ldap_set_option(c.ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  ldap_set_option(c.ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
  // The connection is bound once as some user; searches run with that identity.
  std::string dn = format(opt.dnTemplate, n % opt.users);
  std::string pw = "pass" + std::to_string(n % opt.users);
  berval cred{static_cast<ber_len_t>(pw.size()), pw.data()};
  int rc = ldap_sasl_bind_s(c.ld, dn.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, nullptr);
  if (rc != LDAP_SUCCESS) {
    err = "initial bind as " + dn + ": " + ldap_err2string(rc);
    return false;
  }
  ldap_get_option(c.ld, LDAP_OPT_DESC, &c.fd);
  return true;
}

bool send(const Options& opt, Conn& c, uint64_t& rnd) {
  c.sent = Clock::now();
  const int n = static_cast<int>(nextRandom(rnd) % static_cast<uint32_t>(opt.users));
  if (opt.mode == "bind") {
    c.dn = format(opt.dnTemplate, n);
    c.password = "pass" + std::to_string(n);
    berval cred{static_cast<ber_len_t>(c.password.size()), c.password.data()};
    return ldap_sasl_bind(c.ld, c.dn.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, &c.msgid) ==
           LDAP_SUCCESS;
  }
  const std::string filter = opt.mode == "mail" ? "(mail=user" + std::to_string(n) + "@example.com)"
                                                : "(&(objectClass=posixAccount)(uid=user" + std::to_string(n) + "))";
  char* attrs[] = {const_cast<char*>("uid"), const_cast<char*>("uidNumber"), nullptr};
  return ldap_search_ext(c.ld, opt.base.c_str(), LDAP_SCOPE_SUBTREE, filter.c_str(), attrs, 0, nullptr,
                         nullptr, nullptr, 0, &c.msgid) == LDAP_SUCCESS;
}

// 1: complete and good, 0: not complete yet, -1: complete with an error,
// -2: the connection is gone. Takes each message as it arrives, so an entry
// read together with its done message is never left waiting in the library.
int receive(const Options& opt, Conn& c, std::string& err) {
  for (;;) {
    timeval zero{0, 0};
    LDAPMessage* res = nullptr;
    int kind = ldap_result(c.ld, c.msgid, LDAP_MSG_ONE, &zero, &res);
    if (kind == 0) return 0;
    if (kind < 0) {
      err = "connection lost";
      return -2;
    }
    if (kind == LDAP_RES_SEARCH_ENTRY) {
      ++c.entries;
      ldap_msgfree(res);
      continue;
    }
    int rc = -1;
    if (ldap_parse_result(c.ld, res, &rc, nullptr, nullptr, nullptr, nullptr, 1) != LDAP_SUCCESS) rc = -1;
    const int entries = opt.mode == "bind" ? 1 : c.entries;
    c.entries = 0;
    if (rc != LDAP_SUCCESS || entries != 1) {
      err = "result " + std::to_string(rc) + ", entries " + std::to_string(entries);
      return -1;
    }
    return 1;
  }
}

void worker(Shared& shared, std::vector<Conn>& conns, ThreadResult& out, uint64_t seed) {
  const Options& opt = *shared.opt;
  uint64_t rnd = seed | 1;
  std::vector<pollfd> fds(conns.size());
  size_t busy = conns.size();
  // With -N a connection with nothing left to send leaves the poll set (fd -1).
  auto sendNext = [&](size_t i) {
    Conn& c = conns[i];
    if (c.remaining == 0) {
      fds[i].fd = -1;
      --busy;
      return true;
    }
    if (c.remaining > 0) --c.remaining;
    if (send(opt, c, rnd)) return true;
    out.lastError = "send failed";
    shared.failed = true;
    return false;
  };
  for (size_t i = 0; i < conns.size(); ++i) {
    fds[i] = {conns[i].fd, POLLIN, 0};
    if (!sendNext(i)) return;
  }
  while (busy > 0 && Clock::now() < shared.end && !shared.failed) {
    // A short timeout also picks up answers that the library has buffered.
    int ready = ::poll(fds.data(), fds.size(), 10);
    const bool counting = Clock::now() >= shared.start;
    for (size_t i = 0; i < conns.size(); ++i) {
      if (fds[i].fd < 0) continue;
      if (ready > 0 && !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      int r = receive(opt, conns[i], out.lastError);
      if (r == 0) continue;
      if (r == -2) {
        shared.failed = true;
        return;
      }
      const auto done = Clock::now();
      if (counting && done < shared.end) {
        if (r > 0) ++out.ops;
        else ++out.errors;
        out.latency.Add(done - conns[i].sent);
      }
      if (!sendNext(i)) return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  for (int o; (o = getopt(argc, argv, "H:m:c:t:d:w:N:n:D:B:P:")) != -1;) {
    switch (o) {
      case 'H': opt.uri = optarg; break;
      case 'm': opt.mode = optarg; break;
      case 'c': opt.conns = std::atoi(optarg); break;
      case 't': opt.threads = std::atoi(optarg); break;
      case 'd': opt.duration = std::atof(optarg); break;
      case 'w': opt.warmup = std::atof(optarg); break;
      case 'N':
        opt.count = std::atoll(optarg);
        if (opt.count < 0) usage();
        break;
      case 'n': opt.users = std::atoi(optarg); break;
      case 'D': opt.dnTemplate = optarg; break;
      case 'B': opt.base = optarg; break;
      case 'P': opt.serverPid = std::atoi(optarg); break;
      default: usage();
    }
  }
  // Every run is bounded: at most 10 minutes and 100,000 connections.
  if (opt.uri.empty() || (opt.mode != "bind" && opt.mode != "search" && opt.mode != "mail") || opt.conns < 1 ||
      opt.conns > 100000 || opt.threads < 1 || opt.users < 1 || opt.duration <= 0 ||
      opt.duration > 600 || opt.warmup < 0 || opt.warmup > 60 ||
      opt.dnTemplate.find("%d") == std::string::npos || (opt.mode != "bind" && opt.base.empty()))
    usage();
  if (opt.threads > opt.conns) opt.threads = opt.conns;
  const bool counted = opt.count >= 0;
  if (counted) opt.warmup = 0;

  std::vector<std::vector<Conn>> perThread(static_cast<size_t>(opt.threads));
  for (int i = 0; i < opt.conns; ++i) {
    Conn c;
    std::string err;
    if (!openConn(opt, i, c, err)) {
      std::fprintf(stderr, "ldapload: connection %d: %s\n", i, err.c_str());
      return 1;
    }
    if (counted) c.remaining = opt.count / opt.conns + (i < opt.count % opt.conns ? 1 : 0);
    perThread[static_cast<size_t>(i % opt.threads)].push_back(c);
  }

  Shared shared;
  shared.opt = &opt;
  const auto now = Clock::now();
  shared.start = now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(opt.warmup));
  shared.end = shared.start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(opt.duration));
  std::vector<ThreadResult> results(perThread.size());
  double cpuStart = -1, cpuEnd = -1;
  if (counted && opt.serverPid > 0) cpuStart = cpuSeconds(opt.serverPid);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < perThread.size(); ++t)
    threads.emplace_back(worker, std::ref(shared), std::ref(perThread[t]), std::ref(results[t]),
                         0x9E3779B97F4A7C15ull * (t + 1));
  if (!counted && opt.serverPid > 0) {
    std::this_thread::sleep_until(shared.start);
    cpuStart = cpuSeconds(opt.serverPid);
    std::this_thread::sleep_until(shared.end);
    cpuEnd = cpuSeconds(opt.serverPid);
  }
  for (auto& t : threads) t.join();
  const double window =
      counted ? std::chrono::duration<double>(Clock::now() - shared.start).count() : opt.duration;
  if (counted && opt.serverPid > 0) cpuEnd = cpuSeconds(opt.serverPid);

  uint64_t ops = 0, errors = 0;
  LatencyHistogram latency;
  for (const auto& r : results) {
    ops += r.ops;
    errors += r.errors;
    latency.Merge(r.latency);
    if (!r.lastError.empty()) std::fprintf(stderr, "ldapload: last error: %s\n", r.lastError.c_str());
  }
  for (auto& list : perThread)
    for (auto& c : list) ldap_unbind_ext_s(c.ld, nullptr, nullptr);
  if (shared.failed) return 1;
  if (counted && static_cast<long long>(ops + errors) < opt.count) {
    std::fprintf(stderr, "ldapload: %llu of %lld operations within %.0f s\n",
                 static_cast<unsigned long long>(ops + errors), opt.count, opt.duration);
    return 1;
  }
  std::printf("RESULT mode=%s conns=%d threads=%d window_s=%.2f ops=%llu ops_s=%.0f errors=%llu",
              opt.mode.c_str(), opt.conns, opt.threads, window, static_cast<unsigned long long>(ops),
              window > 0 ? static_cast<double>(ops) / window : 0.0, static_cast<unsigned long long>(errors));
  std::printf(" p50_us=%.0f p99_us=%.0f", latency.Quantile(0.50), latency.Quantile(0.99));
  if (cpuStart >= 0 && cpuEnd >= 0 && ops > 0)
    std::printf(" server_cpu_us_per_op=%.1f", (cpuEnd - cpuStart) * 1e6 / static_cast<double>(ops));
  std::printf("\n");
  return 0;
}
