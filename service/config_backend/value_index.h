#pragma once
// An equality index that keeps no values: a 32-bit hash of each lower-cased
// value leads to the ascending positions of the entries holding it. Values
// with one hash share their positions, so a lookup may offer an entry that does
// not hold the value (with a million values, a few hundred pairs); the search's
// filter, evaluated on every entry offered, drops it. About 12 octets per
// distinct value and 4 per further entry of it.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace veyrun {

class ValueIndex {
 public:
  // Of a value already lower-cased (ldap::ToLower).
  [[nodiscard]] static uint32_t HashOf(std::string_view lowerValue);

  // Collects the occurrences, in ascending order of position; the same value
  // at one position twice counts once.
  class Builder {
   public:
    explicit Builder(size_t expectedOccurrences = 0);
    void Add(uint32_t hash, uint32_t position);
    [[nodiscard]] ValueIndex Build() &&;

   private:
    struct key {
      uint32_t hash = 0;
      uint32_t count = 0;  // 0: a free place
      uint32_t last = 0;   // the latest position added, which a repeat would equal
    };
    [[nodiscard]] size_t placeOf(uint32_t hash) const;
    void grow();

    std::vector<key> keys_;  // open addressing, a power of two long, at most half full
    size_t used_ = 0;
    std::vector<std::pair<uint32_t, uint32_t>> added_;  // (place in keys_, position), in order
  };

  ValueIndex() = default;

  // The positions of the entries that may hold the value of that hash.
  [[nodiscard]] std::span<const uint32_t> Find(uint32_t hash) const;
  [[nodiscard]] size_t Values() const { return values_; }

 private:
  // A value at one position is kept in its slot; more need a run of positions.
  static constexpr uint32_t runFlag = 0x80000000u;
  static constexpr uint32_t free = 0xffffffffu;  // no run has that index
  struct slot {
    uint32_t hash = 0;
    uint32_t ref = free;  // the position, or runFlag | the run's index
  };
  struct run {
    uint32_t begin = 0, end = 0;  // positions_[begin, end)
  };
  [[nodiscard]] size_t homeOf(uint32_t hash) const;

  std::vector<slot> slots_;  // about two thirds full, any length
  std::vector<run> runs_;
  std::vector<uint32_t> positions_;
  size_t values_ = 0;
};

}  // namespace veyrun
