#pragma once
// Process-wide registry of published variables, rendered as the JSON document of
// "/debug/vars". Every operation is safe for concurrent use from any thread.
//
// Document form: "{\n", then each published variable in ascending byte order of
// its name as "\"name\": value", separated by ",\n", then "\n}\n". A map renders
// as "{" + "\"key\": value" entries in ascending byte order of key, separated by
// ", ", + "}" (an empty map is "{}"). Counters render in decimal; text values
// (`stringer`) render as their own text, so they must themselves be JSON.
// Besides what callers publish, every registry holds "memstats": the process's
// memory figures in bytes, {"HeapInuse": n, "HeapSys": n, "MaxRSS": n, "RSS": n}.
// The "/metrics" document is what the metric writers added to a registry write
// (stats/metrics_writer.h); the registry itself adds none.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veyrun::stats {

// A text value whose rendering is the text itself (inserted without quotes).
struct stringer {
  std::string text;
  [[nodiscard]] const std::string& String() const { return text; }
};

class Map;
class MetricsWriter;

// A counter of one map, resolved once by key. Adding through it is Map::Add on
// that key without the key lookup or any lock shared between threads: each thread
// counts in cells of its own, summed when the map is rendered. Valid while its
// map lives; a default-constructed Counter counts nothing.
class Counter {
 public:
  Counter() = default;
  void Add(int64_t delta) const;
  // Adds delta here and otherDelta to other, a counter of the same map, as one
  // change: a rendering sees both additions or neither.
  void AddWith(int64_t delta, const Counter& other, int64_t otherDelta) const;

 private:
  friend class Map;
  Counter(Map* map, size_t cell) : map_(map), cell_(cell) {}
  Map* map_ = nullptr;
  size_t cell_ = 0;
};

// A map of keys to counters and text values; renders as a JSON object. Each
// rendering shows the map in one consistent state.
class Map {
 public:
  virtual ~Map() = default;
  // Adds delta to the counter under key, creating it at 0 first. A key that
  // holds a text value is left unchanged. Counters wrap on overflow.
  virtual void Add(std::string_view key, int64_t delta) = 0;
  // Sets key to a text value inserted into the JSON verbatim (it must be JSON),
  // replacing whatever the key held.
  virtual void SetString(std::string_view key, std::string rawJSON) = 0;
  void Set(std::string_view key, stringer value) { SetString(key, std::move(value.text)); }
  // The counter's value, 0 when absent or not a counter (for tests and the status page).
  [[nodiscard]] virtual int64_t Get(std::string_view key) const = 0;
  // Appends the map's JSON rendering to out.
  virtual void WriteJSON(std::string& out) const = 0;
  // Every counter that was added to, by ascending key, in one consistent state;
  // text values are left out.
  [[nodiscard]] virtual std::vector<std::pair<std::string, int64_t>> Counters() const = 0;
  // A handle for the counter under key, for hot paths. Resolving it publishes
  // nothing: the key appears in the rendering at its first Add.
  [[nodiscard]] virtual Counter CounterFor(std::string_view key) = 0;

 protected:
  static Counter makeCounter(Map* map, size_t cell) { return Counter(map, cell); }
  virtual void addToCell(size_t cell, int64_t delta) = 0;
  virtual void addToCells(size_t cell, int64_t delta, size_t otherCell, int64_t otherDelta) = 0;

 private:
  friend class Counter;
};

inline void Counter::Add(int64_t delta) const {
  if (map_) map_->addToCell(cell_, delta);
}

inline void Counter::AddWith(int64_t delta, const Counter& other, int64_t otherDelta) const {
  if (map_) map_->addToCells(cell_, delta, other.cell_, otherDelta);
}

// A table of published variables. The process uses one (DefaultRegistry); tests
// may build their own.
class Registry {
 public:
  Registry();  // publishes "memstats"
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Creates and publishes an empty map. Names are unique: publishing a name twice
  // throws std::invalid_argument (a start-up programming error).
  std::shared_ptr<Map> NewMap(std::string name);
  // Publishes a fixed text value (inserted verbatim) under a unique name.
  void PublishString(std::string name, std::string rawJSON);
  // The whole document.
  [[nodiscard]] std::string Render() const;
  // Calls fn with each published map, by ascending name.
  void ForEachMap(const std::function<void(const std::string& name, const Map& map)>& fn) const;

  // Adds a writer of metric families to the "/metrics" document; writers run
  // in the order added, each time the document is rendered, so they may read
  // gauges then. A writer may call ForEachMap.
  void AddMetrics(std::function<void(MetricsWriter&)> writer);
  // The "/metrics" document in the text exposition format.
  [[nodiscard]] std::string RenderMetrics() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process-wide registry.
Registry& DefaultRegistry();

// Shorthands for the process-wide registry.
std::shared_ptr<Map> NewMap(std::string name);
void PublishString(std::string name, std::string rawJSON);
// The whole "/debug/vars" document, "memstats" included.
[[nodiscard]] std::string RenderVars();
void AddMetrics(std::function<void(MetricsWriter&)> writer);
// The "/metrics" document.
[[nodiscard]] std::string RenderMetrics();

// The "memstats" rendering: the process's memory figures as a JSON object.
[[nodiscard]] std::string MemStatsJSON();

// Appends s as a JSON string literal (quotes, escapes for '"', '\\' and control
// characters); valid UTF-8 passes through unchanged, an invalid sequence becomes
// U+FFFD.
void AppendJSONString(std::string& out, std::string_view s);

}  // namespace veyrun::stats
