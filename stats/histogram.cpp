#include "stats/histogram.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "stats/metrics_writer.h"
#include "stats/sharded_map.h"

namespace veyrun::stats {
namespace {

// Bucket i is counted under its index; the sum under a key no index takes.
std::string bucketKey(size_t i) { return fmt::format("{}", i); }
constexpr std::string_view sumKey = "sum";

}  // namespace

Histogram::Histogram(std::vector<double> boundsSeconds) : cells_(NewShardedMap()) {
  for (double b : boundsSeconds) {
    if (std::isinf(b)) break;
    bounds_.push_back(b);
    boundsNs_.push_back(static_cast<int64_t>(std::llround(b * 1e9)));
  }
  bounds_.push_back(std::numeric_limits<double>::infinity());
  for (size_t i = 0; i < bounds_.size(); ++i) buckets_.push_back(cells_->CounterFor(bucketKey(i)));
  sumNs_ = cells_->CounterFor(sumKey);
}

Histogram::Snapshot Histogram::Read() const {
  Snapshot s;
  s.Bounds = bounds_;
  std::vector<uint64_t> counts(bounds_.size());
  for (const auto& [key, value] : cells_->Counters()) {
    if (key == sumKey) {
      s.SumSeconds = static_cast<double>(value) / 1e9;
      continue;
    }
    const size_t i = std::stoul(key);
    if (i < counts.size()) counts[i] = static_cast<uint64_t>(value);
  }
  uint64_t running = 0;
  for (uint64_t c : counts) s.Cumulative.push_back(running += c);
  return s;
}

void Histogram::WriteTo(MetricsWriter& out, std::string_view name, std::string_view help) const {
  const Snapshot s = Read();
  out.Family(name, "histogram", help);
  const std::string bucket = fmt::format("{}_bucket", name);
  for (size_t i = 0; i < s.Bounds.size(); ++i) {
    const std::string le = std::isinf(s.Bounds[i]) ? "+Inf" : fmt::format("{}", s.Bounds[i]);
    out.Sample(bucket, {{"le", le}}, static_cast<double>(s.Cumulative[i]));
  }
  out.Sample(fmt::format("{}_sum", name), {}, s.SumSeconds);
  out.Sample(fmt::format("{}_count", name), {}, static_cast<double>(s.Count()));
}

std::vector<double> LatencyBounds() {
  return {0.00001, 0.000025, 0.00005, 0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01,
          0.025,   0.05,     0.1,     0.25,   0.5,     1,      2.5,   5,      10};
}

}  // namespace veyrun::stats
