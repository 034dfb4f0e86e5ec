#pragma once
// A fixed list of shared, immutable entries with an equality index on a few
// attributes, so that a search naming one of them gets only its candidates.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ldap/records.h"

namespace veyrun {

using SharedEntry = std::shared_ptr<const ldap::Entry>;

// An attribute the entries do not hold that a search may still test by
// equality (one added on demand): its value in each entry, indexed like theirs.
struct ComputedAttribute {
  std::string LowerName;  // one of the indexed names
  std::function<std::string(const ldap::Entry&)> ValueOf;
};

class EntrySet {
 public:
  EntrySet() = default;
  // indexed: attribute names (lower case) whose values are indexed.
  EntrySet(std::vector<SharedEntry> entries, const std::vector<std::string>& indexed,
           const std::optional<ComputedAttribute>& computed = std::nullopt);
  // The index points into the entries' values and into folded_: moving keeps
  // them where they are, copying would not.
  EntrySet(EntrySet&&) = default;
  EntrySet& operator=(EntrySet&&) = default;
  EntrySet(const EntrySet&) = delete;
  EntrySet& operator=(const EntrySet&) = delete;

  [[nodiscard]] const std::vector<SharedEntry>& All() const { return entries_; }
  [[nodiscard]] bool Indexed(std::string_view lowerAttribute) const;
  // Entries, in list order, with an attribute of that (lower-cased) name holding
  // a value equal to lowerValue after lower-casing. Only for indexed attributes.
  [[nodiscard]] std::vector<SharedEntry> Equal(std::string_view lowerAttribute,
                                               std::string_view lowerValue) const;
  // How many entries Equal would return.
  [[nodiscard]] size_t CountEqual(std::string_view lowerAttribute,
                                  std::string_view lowerValue) const;

 private:
  // One indexed attribute: each distinct lower-cased value names a run of
  // ascending entry positions in `positions` (one array for all values, so a
  // value costs no allocation of its own). Values are found by open addressing;
  // a lookup reads a slot, the run (its value and its range together) and the
  // value's octets, however many entries there are.
  struct attributeIndex {
    struct run {
      std::string_view value;
      uint32_t begin = 0, end = 0;  // positions[begin, end)
      // positions[begin]: the entry of a value only one entry has (a uid, a
      // uidNumber) is found without reading positions.
      uint32_t first = 0;
    };
    struct slot {
      uint32_t tag = 0;  // low bits of the value's hash: most other values are passed without reading their run
      uint32_t run = 0;  // run + 1, or 0 for a free slot
    };
    std::vector<run> runs;
    std::vector<uint32_t> positions;
    std::vector<slot> slots;  // a power of two long, at most half full

    // The run of value, or of a new run for it (at its end) when it has none.
    uint32_t runOf(std::string_view value);
    [[nodiscard]] const run* find(std::string_view value) const;  // null when no entry has it
    [[nodiscard]] size_t slotOf(std::string_view value, uint32_t tag) const;
  };

  [[nodiscard]] const attributeIndex* indexOf(std::string_view lowerAttribute) const;
  [[nodiscard]] std::span<const uint32_t> positions(std::string_view lowerAttribute,
                                                    std::string_view lowerValue) const;

  std::vector<SharedEntry> entries_;
  std::vector<std::string> indexed_;
  std::vector<attributeIndex> indexes_;  // parallel to indexed_
  // Per indexed attribute: the position in indexes_ of its index, its own or
  // that of an earlier attribute with the same values in the same entries.
  std::vector<uint32_t> indexOfSlot_;
  // The lower-cased values that differ from the entry's own; stable addresses.
  std::deque<std::string> folded_;
  std::string computed_;  // the computed attribute's values, one after another
};

}  // namespace veyrun
