#pragma once
// A latency histogram for "/metrics": how many observations took at most each
// bound, their count and their sum. Recording costs a bucket search and one
// addition to cells of the recording thread, so threads never contend.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "stats/stats.h"

namespace veyrun::stats {

class MetricsWriter;

class Histogram {
 public:
  // Upper bounds in seconds, ascending; a bound of +Inf is always added.
  explicit Histogram(std::vector<double> boundsSeconds);

  void Observe(std::chrono::nanoseconds took) const {
    size_t i = 0;
    while (i < boundsNs_.size() && took.count() > boundsNs_[i]) ++i;
    buckets_[i].AddWith(1, sumNs_, took.count());
  }

  struct Snapshot {
    std::vector<double> Bounds;        // seconds, the last one +Inf
    std::vector<uint64_t> Cumulative;  // observations at or below each bound
    double SumSeconds = 0;
    [[nodiscard]] uint64_t Count() const { return Cumulative.back(); }
  };
  // One consistent state.
  [[nodiscard]] Snapshot Read() const;
  // The family `name`: its buckets, _sum and _count.
  void WriteTo(MetricsWriter& out, std::string_view name, std::string_view help) const;

 private:
  std::vector<double> bounds_;  // with +Inf
  std::vector<int64_t> boundsNs_;  // without +Inf
  std::shared_ptr<Map> cells_;  // unpublished: one counter per bucket, and "sum"
  std::vector<Counter> buckets_;
  Counter sumNs_;
};

// Bounds for LDAP operations: from 10 µs (a bind or search answered from
// memory) to 10 s (a slow upstream server).
[[nodiscard]] std::vector<double> LatencyBounds();

}  // namespace veyrun::stats
