#include "stats/sharded_map.h"

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include <fmt/format.h>

namespace veyrun::stats {
namespace {

// One thread's counts for one map. Its mutex is taken by that thread on every
// update and by a rendering, so it is uncontended except while rendering.
struct shard {
  std::mutex mu;
  std::vector<uint64_t> values;  // by cell; unsigned so that counters wrap
  std::vector<bool> touched;     // by cell: added to at least once
};

struct entry {
  size_t cell = 0;
  bool isText = false;
  std::string text;
};

// Everything of one map, shared with the threads that hold a shard of it so a
// thread that ends can hand its counts back while the map lives.
struct mapState {
  const uint64_t id;
  // Guards entries, live and common; taken before any shard's mutex.
  mutable std::mutex mu;
  // std::less<> for lookups by string_view; std::string orders by unsigned bytes.
  std::map<std::string, entry, std::less<>> entries;
  size_t cells = 0;
  std::vector<std::unique_ptr<shard>> live;
  // Counts added by key (already under mu, so no second lock) and those of the
  // threads that have ended. Its own mutex is unused.
  shard common;

  explicit mapState(uint64_t mapID) : id(mapID) {}

  void retire(shard* s) {
    std::lock_guard lock(mu);
    {
      std::lock_guard shardLock(s->mu);
      fold(*s, common);
    }
    std::erase_if(live, [s](const auto& p) { return p.get() == s; });
  }

  static void fold(const shard& from, shard& into) {
    if (into.values.size() < from.values.size()) {
      into.values.resize(from.values.size());
      into.touched.resize(from.values.size());
    }
    for (size_t i = 0; i < from.values.size(); ++i) {
      into.values[i] += from.values[i];
      if (from.touched[i]) into.touched[i] = true;
    }
  }
};

// The shards this thread holds, handed back to their maps when the thread ends.
// Maps are told apart by id, never by address, since a new map may reuse one.
struct threadShards {
  struct link {
    uint64_t mapID;
    std::weak_ptr<mapState> state;
    shard* s;
  };
  std::vector<link> links;

  ~threadShards() {
    for (auto& l : links)
      if (auto state = l.state.lock()) state->retire(l.s);
  }
};

thread_local threadShards localShards;
std::atomic<uint64_t> nextMapID{1};

class shardedMap final : public Map {
 public:
  shardedMap() : state_(std::make_shared<mapState>(nextMapID.fetch_add(1))) {}

  void Add(std::string_view key, int64_t delta) override {
    std::lock_guard lock(state_->mu);
    const entry& e = findOrAdd(key);
    if (!e.isText) addTo(state_->common, e.cell, delta);
  }

  void SetString(std::string_view key, std::string rawJSON) override {
    std::lock_guard lock(state_->mu);
    entry& e = findOrAdd(key);
    e.isText = true;
    e.text = std::move(rawJSON);
  }

  int64_t Get(std::string_view key) const override {
    std::lock_guard lock(state_->mu);
    auto it = state_->entries.find(key);
    if (it == state_->entries.end() || it->second.isText) return 0;
    const auto locks = lockShards();
    return static_cast<int64_t>(sum(it->second.cell).first);
  }

  void WriteJSON(std::string& out) const override {
    std::lock_guard lock(state_->mu);
    const auto locks = lockShards();  // all at once: one consistent state
    out += '{';
    bool first = true;
    for (const auto& [key, e] : state_->entries) {
      const auto [value, touched] = e.isText ? std::pair<uint64_t, bool>{0, true} : sum(e.cell);
      if (!touched) continue;  // resolved by CounterFor, never added to
      if (!first) out += ", ";
      first = false;
      AppendJSONString(out, key);
      out += ": ";
      if (e.isText)
        out += e.text;
      else
        fmt::format_to(std::back_inserter(out), "{}", static_cast<int64_t>(value));
    }
    out += '}';
  }

  std::vector<std::pair<std::string, int64_t>> Counters() const override {
    std::lock_guard lock(state_->mu);
    const auto locks = lockShards();
    std::vector<std::pair<std::string, int64_t>> out;
    for (const auto& [key, e] : state_->entries) {
      if (e.isText) continue;
      const auto [value, touched] = sum(e.cell);
      if (touched) out.emplace_back(key, static_cast<int64_t>(value));
    }
    return out;
  }

  Counter CounterFor(std::string_view key) override {
    std::lock_guard lock(state_->mu);
    return makeCounter(this, findOrAdd(key).cell);
  }

 protected:
  void addToCell(size_t cell, int64_t delta) override {
    shard& s = localShard();
    std::lock_guard lock(s.mu);
    addTo(s, cell, delta);
  }

  void addToCells(size_t cell, int64_t delta, size_t otherCell, int64_t otherDelta) override {
    shard& s = localShard();
    std::lock_guard lock(s.mu);
    addTo(s, cell, delta);
    addTo(s, otherCell, otherDelta);
  }

 private:
  // Requires the lock that guards s.
  static void addTo(shard& s, size_t cell, int64_t delta) {
    if (s.values.size() <= cell) {
      s.values.resize(cell + 1);
      s.touched.resize(cell + 1);
    }
    s.values[cell] += static_cast<uint64_t>(delta);
    s.touched[cell] = true;
  }

  // Requires state_->mu. A new key starts as a counter no thread has added to.
  entry& findOrAdd(std::string_view key) {
    auto it = state_->entries.find(key);
    if (it == state_->entries.end()) {
      entry e;
      e.cell = state_->cells++;
      it = state_->entries.emplace(std::string(key), std::move(e)).first;
    }
    return it->second;
  }

  shard& localShard() {
    auto& links = localShards.links;
    for (const auto& l : links)
      if (l.mapID == state_->id) return *l.s;
    std::erase_if(links, [](const auto& l) { return l.state.expired(); });
    std::lock_guard lock(state_->mu);
    shard* s = state_->live.emplace_back(std::make_unique<shard>()).get();
    links.push_back({state_->id, state_, s});
    return *s;
  }

  // Requires state_->mu.
  [[nodiscard]] std::vector<std::unique_lock<std::mutex>> lockShards() const {
    std::vector<std::unique_lock<std::mutex>> locks;
    locks.reserve(state_->live.size());
    for (const auto& s : state_->live) locks.emplace_back(s->mu);
    return locks;
  }

  // Requires state_->mu and every shard's lock: the counter's value and whether
  // anything was ever added to it.
  [[nodiscard]] std::pair<uint64_t, bool> sum(size_t cell) const {
    uint64_t value = 0;
    bool touched = false;
    auto add = [&](const shard& s) {
      if (cell >= s.values.size()) return;
      value += s.values[cell];
      touched = touched || s.touched[cell];
    };
    add(state_->common);
    for (const auto& s : state_->live) add(*s);
    return {value, touched};
  }

  std::shared_ptr<mapState> state_;
};

}  // namespace

std::shared_ptr<Map> NewShardedMap() { return std::make_shared<shardedMap>(); }

}  // namespace veyrun::stats
