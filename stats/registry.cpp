/*
 * Keeps a table of named variables and a list of metric writers under one mutex, and renders them
 * as two separate documents. A variable is a counter map, a fixed JSON text or a function called
 * at each rendering. The free functions at the end forward to a single process-wide registry.
 */
#include "stats/stats.h"

#include "stats/metrics_writer.h"
#include "stats/sharded_map.h"

#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace veyrun::stats {
namespace {

using variable = std::variant<std::shared_ptr<Map>, stringer, std::function<std::string()>>;

}  // namespace

struct Registry::Impl {
  mutable std::mutex mu;
  std::map<std::string, variable, std::less<>> vars;
  std::vector<std::function<void(MetricsWriter&)>> metricWriters;

  void publish(std::string name, variable v) {
    std::lock_guard lock(mu);
    // Check and insertion share one lock, so two threads cannot both publish a name. Without the
    // check, emplace would silently keep the old variable.
    if (vars.contains(name)) throw std::invalid_argument("Reuse of exported var name: " + name);
    vars.emplace(std::move(name), std::move(v));
  }
};

Registry::Registry() : impl_(std::make_unique<Impl>()) {
  // Stored as a function, so the figures are read afresh at each Render.
  impl_->publish("memstats", std::function<std::string()>(MemStatsJSON));
}

Registry::~Registry() = default;

std::shared_ptr<Map> Registry::NewMap(std::string name) {
  auto map = NewShardedMap();
  // The table shares ownership, so the map stays published even if the caller drops its pointer.
  impl_->publish(std::move(name), map);
  return map;
}

void Registry::PublishString(std::string name, std::string rawJSON) {
  impl_->publish(std::move(name), stringer{std::move(rawJSON)});
}

std::string Registry::Render() const {
  std::string out = "{\n";
  // Held while maps and functions render, so a published function must not call back into this
  // registry: the mutex is not recursive.
  std::lock_guard lock(impl_->mu);
  bool first = true;
  for (const auto& [name, var] : impl_->vars) {
    if (!first) out += ",\n";
    first = false;
    AppendJSONString(out, name);
    out += ": ";
    if (const auto* map = std::get_if<std::shared_ptr<Map>>(&var))
      (*map)->WriteJSON(out);
    else if (const auto* text = std::get_if<stringer>(&var))
      out += text->String();
    else
      out += std::get<std::function<std::string()>>(var)();
  }
  out += "\n}\n";
  return out;
}

void Registry::ForEachMap(const std::function<void(const std::string&, const Map&)>& fn) const {
  // fn runs under this lock and must not publish, render or add writers on the same registry.
  std::lock_guard lock(impl_->mu);
  for (const auto& [name, var] : impl_->vars)
    if (const auto* map = std::get_if<std::shared_ptr<Map>>(&var)) fn(name, **map);
}

void Registry::AddMetrics(std::function<void(MetricsWriter&)> writer) {
  std::lock_guard lock(impl_->mu);
  impl_->metricWriters.push_back(std::move(writer));
}

std::string Registry::RenderMetrics() const {
  std::vector<std::function<void(MetricsWriter&)>> writers;
  {
    std::lock_guard lock(impl_->mu);
    // Working on a copy means a writer added during a rendering first appears in the next one.
    writers = impl_->metricWriters;
  }
  // Run without the lock: a writer may walk the maps.
  MetricsWriter out;
  for (const auto& write : writers) write(out);
  return out.Text();
}

void AppendJSONString(std::string& out, std::string_view s) {
  // Invalid UTF-8 becomes U+FFFD, so the document always parses.
  out += nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Registry& DefaultRegistry() {
  // Built on first use, once even if threads race, so initializers of other static objects may
  // already publish here.
  static Registry registry;
  return registry;
}

std::shared_ptr<Map> NewMap(std::string name) { return DefaultRegistry().NewMap(std::move(name)); }

void PublishString(std::string name, std::string rawJSON) {
  DefaultRegistry().PublishString(std::move(name), std::move(rawJSON));
}

std::string RenderVars() { return DefaultRegistry().Render(); }

void AddMetrics(std::function<void(MetricsWriter&)> writer) {
  DefaultRegistry().AddMetrics(std::move(writer));
}

std::string RenderMetrics() { return DefaultRegistry().RenderMetrics(); }

}  // namespace veyrun::stats
