#pragma once
// Process-wide registry of published variables, rendered as the JSON document of
// "/debug/vars". Safe for concurrent use.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace veyrun::stats {

// A map of keys to counters and text values; renders as a JSON object.
class Map {
 public:
  virtual ~Map() = default;
  // Adds delta to the counter under key, creating it at 0 first.
  virtual void Add(std::string_view key, int64_t delta) = 0;
  // Sets key to a text value inserted into the JSON verbatim (it must be JSON).
  virtual void SetString(std::string_view key, std::string rawJSON) = 0;
  // The counter's value, 0 when absent (for tests and the status page).
  [[nodiscard]] virtual int64_t Get(std::string_view key) const = 0;
  virtual void WriteJSON(std::string& out) const = 0;
};

// Creates and publishes an empty map under a unique name.
std::shared_ptr<Map> NewMap(std::string name);
// Publishes a text value (inserted verbatim) under a unique name.
void PublishString(std::string name, std::string rawJSON);

// The whole "/debug/vars" document, "memstats" included.
[[nodiscard]] std::string RenderVars();

}  // namespace veyrun::stats

namespace veyrun {

// The service's three maps, published at start in this order:
// "proxy_frontend", "proxy_backend", "proxy".
stats::Map& stats_frontend();
stats::Map& stats_backend();
stats::Map& stats_general();
// Creates the three maps (idempotent); called first thing in main().
void InitStats();

}  // namespace veyrun
