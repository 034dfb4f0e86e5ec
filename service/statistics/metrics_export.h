#pragma once
// The service's statistics at "/metrics": every counter of the service maps
// under a name derived from its key, so new counters appear without edits
// here, the LDAP latency histograms and veyrun_build_info.
#include <memory>
#include <string>
#include <string_view>

#include "stats/histogram.h"
#include "stats/metrics_writer.h"
#include "stats/stats.h"

namespace veyrun {

// Where a counter of a map goes: "OP_reqs" is veyrun_OP_requests_total; a key
// that ends in an outcome ("_successes", "_errors", "_ldapSession_errors") is
// veyrun_OP_results_total with that result; any other key K is veyrun_K_total. The map "proxy_frontend" or "proxy_backend" gives the
// side label ("frontend", "backend"); "proxy" gives none.
struct counterMetric {
  std::string Name;
  std::string Result;  // the "result" label; empty: none
  std::string Side;    // the "side" label; empty: none
};
[[nodiscard]] counterMetric MetricForCounter(std::string_view map, std::string_view key);

// Every counter of the registry's maps, one family per derived name.
void WriteCounterMetrics(const stats::Registry& registry, stats::MetricsWriter& out);

// What the LDAP server times its binds and searches into.
[[nodiscard]] const std::shared_ptr<const stats::Histogram>& BindLatency();
[[nodiscard]] const std::shared_ptr<const stats::Histogram>& SearchLatency();

// Adds to the process registry's "/metrics" veyrun_build_info{version,
// backend} (the datastore), the counters and the two latency histograms.
void ExportServiceMetrics(std::string version, std::string backend);

}  // namespace veyrun
