// The registry's own "memstats" variable: what the process holds in memory, in bytes.
#include "stats/stats.h"

#include <cstdio>

#include <sys/resource.h>
#include <unistd.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <fmt/format.h>

namespace veyrun::stats {
namespace {

struct memFigures {
  uint64_t heapInuse = 0;  // bytes handed out by malloc and not yet freed
  uint64_t heapSys = 0;    // bytes malloc holds from the system
  uint64_t maxRSS = 0;     // peak resident set size
  uint64_t rss = 0;        // current resident set size
};

void readHeap(memFigures& m) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
  const struct mallinfo2 info = mallinfo2();
  m.heapInuse = info.uordblks + info.hblkhd;
  m.heapSys = info.arena + info.hblkhd;
#else
  (void)m;  // no portable heap figures: they stay 0
#endif
}

void readRSS(memFigures& m) {
  struct rusage usage {};
  if (getrusage(RUSAGE_SELF, &usage) == 0) {
#if defined(__APPLE__)
    m.maxRSS = static_cast<uint64_t>(usage.ru_maxrss);  // bytes on macOS
#else
    m.maxRSS = static_cast<uint64_t>(usage.ru_maxrss) * 1024;  // kilobytes elsewhere
#endif
  }
  m.rss = m.maxRSS;  // the fallback where the current figure cannot be read
#if defined(__linux__)
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    unsigned long long size = 0, resident = 0;
    if (std::fscanf(f, "%llu %llu", &size, &resident) == 2)
      m.rss = resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    std::fclose(f);
  }
#endif
}

}  // namespace

std::string MemStatsJSON() {
  memFigures m;
  readHeap(m);
  readRSS(m);
  return fmt::format(R"({{"HeapInuse": {}, "HeapSys": {}, "MaxRSS": {}, "RSS": {}}})", m.heapInuse,
                     m.heapSys, m.maxRSS, m.rss);
}

}  // namespace veyrun::stats
