#pragma once
// Failed binds remembered per bind name and client address, so that guessing
// passwords gets slower with every wrong guess instead of running at the
// server's full speed.
//
// A caller may rely on:
// - a pair (name, address) is throttled once MaxFailures failures fall within
//   Window of the pair's first one; an address, for every name, once it has more
//   than MaxAddressFailures failures within Window, whatever the names;
// - a throttled record stays so for a back-off of FirstBackOff, doubled by each
//   failure after it ends, up to MaxBackOff; a record forgets its back-off when
//   Window passes after its end without a failure;
// - Succeeded forgets the pair (its count and back-off), not the address's count;
// - IPv6 clients count by their /64, IPv4-mapped ones as IPv4; a port is ignored;
// - each table keeps at most MaxRecords records, dropping the least recently
//   failed one to take a new one;
// - every call is safe from any thread.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "stats/stats.h"

namespace ldap {

struct BindThrottleSettings {
  uint32_t MaxFailures = 5;  // 0: no pair and no address is ever throttled
  std::chrono::seconds Window{300};
  uint32_t MaxAddressFailures = 50;
  std::chrono::seconds FirstBackOff{1};
  std::chrono::seconds MaxBackOff{15 * 60};
  size_t MaxRecords = 65'536;  // per table (pairs, addresses)
};

class BindThrottle {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit BindThrottle(BindThrottleSettings settings = {},
                        Clock now = [] { return std::chrono::steady_clock::now(); });

  // True while the pair or the address is throttled; counts it into
  // CountThrottledInto's counter then.
  [[nodiscard]] bool Throttled(std::string_view name, std::string_view remoteAddress);
  void Failed(std::string_view name, std::string_view remoteAddress);
  void Succeeded(std::string_view name, std::string_view remoteAddress);
  // Forgets every record (a reload: names and passwords may have changed).
  void Clear();
  // Records held: pairs plus addresses.
  [[nodiscard]] size_t Records() const;
  // Pairs and addresses whose back-off has not ended. Walks every record, so it
  // is for a scrape, not for a bind.
  struct ThrottledCounts {
    size_t Pairs = 0;
    size_t Addresses = 0;
  };
  [[nodiscard]] ThrottledCounts ThrottledNow();

  void CountThrottledInto(veyrun::stats::Counter counter) { throttled_ = std::move(counter); }

  // The part of "host:port" (or "[v6]:port") that failures count by.
  [[nodiscard]] static std::string ClientKey(std::string_view remoteAddress);

 private:
  using time_point = std::chrono::steady_clock::time_point;
  struct failures {
    time_point first{}, last{}, until{};
    uint32_t count = 0;
    std::chrono::seconds backOff{0};  // 0: not throttled since the last reset
  };
  // Records in order of their last failure, the most recent first.
  class table {
   public:
    explicit table(size_t capacity) : capacity_(capacity) {}
    [[nodiscard]] const failures* Find(std::string_view key) const;
    // The key's record, made if new, moved to the front.
    failures& Touch(std::string_view key);
    void Erase(std::string_view key);
    void Clear();
    [[nodiscard]] size_t Size() const { return index_.size(); }
    [[nodiscard]] size_t ThrottledAt(time_point now) const;

   private:
    using entries = std::list<std::pair<std::string, failures>>;
    size_t capacity_;
    entries byLastFailure_;
    std::unordered_map<std::string_view, entries::iterator> index_;  // keys view the list's
  };
  void fail(failures& record, uint64_t threshold, time_point now) const;
  void noteSize();  // with mutex_ held

  const BindThrottleSettings settings_;
  const Clock now_;
  std::mutex mutex_;
  table pairs_, addresses_;
  // Records held, read without the lock: with none, a bind costs no key.
  std::atomic<size_t> records_{0};
  veyrun::stats::Counter throttled_;
};

}  // namespace ldap
