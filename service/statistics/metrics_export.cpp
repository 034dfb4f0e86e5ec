#include "service/statistics/metrics_export.h"

#include <array>
#include <map>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace veyrun {
namespace {

struct outcome {
  std::string_view suffix;
  std::string_view result;
};
// Longest first: "_ldapSession_errors" also ends in "_errors".
constexpr std::array<outcome, 3> outcomeMap = {{
    {"_ldapSession_errors", "session_error"},
    {"_successes", "success"},
    {"_errors", "error"},
}};

// Keys whose name hides what they count.
struct renamed {
  std::string_view key;
  std::string_view name;
  std::string_view result;
};
constexpr std::array<renamed, 1> renamedMap = {{
    {"reloads", "veyrun_reload_results_total", "success"},  // beside "reload_errors"
}};

// Help for the families of today's counters; others get a generic one.
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> helpMap = {{
    {"veyrun_bind_requests_total", "Bind requests that reached the backend."},
    {"veyrun_bind_results_total", "Binds answered by the backend, by result."},
    {"veyrun_search_requests_total", "Search requests that reached the backend."},
    {"veyrun_search_results_total", "Searches answered by the backend, by result."},
    {"veyrun_closes_total", "Client connections that ended, as the frontend and the proxy backend saw them."},
    {"veyrun_reload_results_total", "Configuration reloads, by result."},
    // Refused before any backend sees them, so not among the bind requests.
    {"veyrun_bind_throttled_total",
     "Binds refused unchecked while their name and address, or the address alone, were throttled."},
}};

std::string sideOf(std::string_view map) {
  if (map == "proxy") return {};
  if (map.starts_with("proxy_")) map.remove_prefix(6);
  return stats::MetricName(map);
}

std::string helpFor(const std::string& family) {
  for (const auto& [name, help] : helpMap)
    if (name == family) return std::string(help);
  return "Counted in /debug/vars.";
}

struct sample {
  counterMetric metric;
  int64_t value;
};

void writeBuildInfo(stats::MetricsWriter& out, const std::string& version, const std::string& backend) {
  out.Family("veyrun_build_info", "gauge", "Always 1: the running version and the backend's datastore.");
  out.Sample("veyrun_build_info", {{"backend", backend}, {"version", version}}, 1);
}

std::shared_ptr<const stats::Histogram> newLatency() {
  return std::make_shared<const stats::Histogram>(stats::LatencyBounds());
}

}  // namespace

counterMetric MetricForCounter(std::string_view map, std::string_view key) {
  counterMetric m;
  m.Side = sideOf(map);
  for (const auto& r : renamedMap)
    if (r.key == key) {
      m.Name = r.name;
      m.Result = r.result;
      return m;
    }
  if (key.ends_with("_reqs")) {
    m.Name = fmt::format("veyrun_{}_requests_total", stats::MetricName(key.substr(0, key.size() - 5)));
    return m;
  }
  for (const auto& o : outcomeMap)
    if (key.size() > o.suffix.size() && key.ends_with(o.suffix)) {
      m.Name = fmt::format("veyrun_{}_results_total",
                           stats::MetricName(key.substr(0, key.size() - o.suffix.size())));
      m.Result = o.result;
      return m;
    }
  m.Name = fmt::format("veyrun_{}_total", stats::MetricName(key));
  return m;
}

void WriteCounterMetrics(const stats::Registry& registry, stats::MetricsWriter& out) {
  // A family may gather keys of several maps; the format wants it once.
  std::map<std::string, std::vector<sample>> families;
  registry.ForEachMap([&families](const std::string& name, const stats::Map& map) {
    for (auto& [key, value] : map.Counters()) {
      counterMetric m = MetricForCounter(name, key);
      std::string family = m.Name;
      families[family].push_back({std::move(m), value});
    }
  });
  for (const auto& [family, samples] : families) {
    out.Family(family, "counter", helpFor(family));
    for (const auto& s : samples) {
      std::vector<stats::Label> labels;
      if (!s.metric.Result.empty()) labels.push_back({"result", s.metric.Result});
      if (!s.metric.Side.empty()) labels.push_back({"side", s.metric.Side});
      // Counters are unsigned and wrap; a wrapped one reads as a reset.
      out.Sample(family, labels, static_cast<double>(static_cast<uint64_t>(s.value)));
    }
  }
}

const std::shared_ptr<const stats::Histogram>& BindLatency() {
  static const auto histogram = newLatency();
  return histogram;
}

const std::shared_ptr<const stats::Histogram>& SearchLatency() {
  static const auto histogram = newLatency();
  return histogram;
}

void ExportServiceMetrics(std::string version, std::string backend) {
  stats::AddMetrics([version = std::move(version), backend = std::move(backend)](stats::MetricsWriter& out) {
    writeBuildInfo(out, version, backend);
    WriteCounterMetrics(stats::DefaultRegistry(), out);
    BindLatency()->WriteTo(out, "veyrun_bind_duration_seconds",
                           "Binds from the request read to the response written.");
    SearchLatency()->WriteTo(out, "veyrun_search_duration_seconds",
                             "Searches from the request read to the last reply written.");
  });
}

}  // namespace veyrun
