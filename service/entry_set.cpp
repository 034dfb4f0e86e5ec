/*
 * Builds an equality index over a fixed list of entries and answers lookups from it. The
 * constructor collects the values of each indexed attribute, numbers the distinct ones as runs,
 * and stores the runs' entry positions back to back in one array. A lookup goes from attribute
 * name to its index, through an open-addressed hash table to a run, and from there to a slice of
 * that array. Keys are views into the entries' own strings or into folded_, so both must stay in
 * place as long as the index. Lookups fold nothing: callers pass names and values in lower case.
 */
#include "service/entry_set.h"

#include <algorithm>
#include <functional>
#include <limits>

#include "ldap/casefold.h"

namespace veyrun {

namespace {

// Stands for "no entry yet" in last and for "repeat" in runs, so it must never be a real position.
constexpr uint32_t none = std::numeric_limits<uint32_t>::max();

// ASCII without capitals is its own lower-case form.
bool foldsToItself(std::string_view value) {
  // The cast matters where char is signed: octets from 0x80 up would be negative and pass as plain
  // ASCII.
  return std::none_of(value.begin(), value.end(), [](char c) {
    return static_cast<unsigned char>(c) >= 0x80 || (c >= 'A' && c <= 'Z');
  });
}

// One indexed value of an entry: the key it is found by, and where.
struct occurrence {
  std::string_view key;
  uint32_t position;
};

}  // namespace

EntrySet::EntrySet(std::vector<SharedEntry> entries, const std::vector<std::string>& indexed)
    : entries_(std::move(entries)), indexed_(indexed), indexes_(indexed_.size()) {
  // Lower-cased once here, so that no lookup folds an entry's value again.
  std::vector<std::vector<occurrence>> found(indexed_.size());
  // Ascending order is relied on twice: for spotting repeats below and for returning entries in
  // list order.
  for (uint32_t pos = 0; pos < entries_.size(); ++pos) {
    for (const auto& attr : entries_[pos]->Attributes) {
      auto slot = std::find_if(indexed_.begin(), indexed_.end(),
                               [&](const std::string& name) { return ldap::EqualFold(attr->Name, name); });
      if (slot == indexed_.end()) continue;
      auto& list = found[static_cast<size_t>(slot - indexed_.begin())];
      for (const auto& value : attr->Values) {
        std::string_view key = value;
        if (!foldsToItself(value)) {
          std::string lower = ldap::ToLower(value);
          // The key views the string inside folded_, so that container must not move its elements
          // as it grows.
          if (lower != value) key = folded_.emplace_back(std::move(lower));
        }
        list.push_back({key, pos});
      }
    }
  }

  // Counts first, then places. Values a, b, a at positions 0, 1, 2 get runs 0, 1, 0 and lengths 2,
  // 1, so runStart is 0, 2, 3 and positions is 0, 2, 1.
  for (size_t slot = 0; slot < indexed_.size(); ++slot) {
    attributeIndex& index = indexes_[slot];
    const std::vector<occurrence>& list = found[slot];
    std::vector<uint32_t> length, last;  // per run: entries, and the latest entry
    std::vector<uint32_t> runs(list.size());  // per occurrence: its run, or none for a repeat
    for (size_t i = 0; i < list.size(); ++i) {
      const uint32_t run = index.runOf(list[i].key, std::hash<std::string_view>{}(list[i].key));
      // runOf hands out numbers without gaps, so a new value's run is exactly length.size().
      if (run == length.size()) length.push_back(0), last.push_back(none);
      // Positions ascend, so a repeat of this entry can only be the last one.
      if (last[run] == list[i].position) {
        // An entry holding both "Bob" and "bob" is thus listed and counted once.
        runs[i] = none;
        continue;
      }
      last[run] = list[i].position;
      ++length[run];
      runs[i] = run;
    }
    index.runStart.resize(length.size() + 1);
    // The extra last element lets each run r end at runStart[r + 1]; with no values, runStart is a
    // single 0.
    for (size_t r = 0; r < length.size(); ++r) index.runStart[r + 1] = index.runStart[r] + length[r];
    index.positions.resize(index.runStart.back());
    std::vector<uint32_t>& next = last;  // reused: where each run's next position goes
    std::copy(index.runStart.begin(), index.runStart.end() - 1, next.begin());
    for (size_t i = 0; i < list.size(); ++i)
      if (runs[i] != none) index.positions[next[runs[i]]++] = list[i].position;
  }
}

// Linear probing. A slot holds run + 1, with 0 for free; the result is the value's slot or the
// free one where it belongs. The table size must be a power of two for the mask to work, and one
// slot must be free or an absent value would be probed for endlessly.
size_t EntrySet::attributeIndex::slotOf(std::string_view value, size_t hash) const {
  const size_t mask = slots.size() - 1;
  size_t i = hash & mask;
  while (slots[i] != 0 && (hashes[slots[i] - 1] != hash || values[slots[i] - 1] != value)) i = (i + 1) & mask;
  return i;
}

// Returns the value's run, adding it if it is new. The view is kept, not copied. 16 slots take 8
// values; the ninth makes 2 * 9 exceed 16 and doubles the table.
uint32_t EntrySet::attributeIndex::runOf(std::string_view value, size_t hash) {
  // At most half full, so that a probe ends soon.
  if (2 * (values.size() + 1) > slots.size()) {
    slots.assign(std::max<size_t>(16, 2 * slots.size()), 0);
    // A new size means a new mask, so each value is placed again; run numbers do not change.
    for (uint32_t r = 0; r < values.size(); ++r) slots[slotOf(values[r], hashes[r])] = r + 1;
  }
  const size_t i = slotOf(value, hash);
  if (slots[i] == 0) {
    values.push_back(value);
    hashes.push_back(hash);
    slots[i] = static_cast<uint32_t>(values.size());
  }
  return slots[i] - 1;
}

// Points at the slot holding run + 1, or is null for an unknown value. An index without values has
// no slots, and slotOf could not mask with that.
const uint32_t* EntrySet::attributeIndex::find(std::string_view value) const {
  if (slots.empty()) return nullptr;
  const size_t i = slotOf(value, std::hash<std::string_view>{}(value));
  return slots[i] == 0 ? nullptr : &slots[i];
}

bool EntrySet::Indexed(std::string_view lowerAttribute) const { return indexOf(lowerAttribute) != nullptr; }

const EntrySet::attributeIndex* EntrySet::indexOf(std::string_view lowerAttribute) const {
  auto it = std::find(indexed_.begin(), indexed_.end(), lowerAttribute);
  return it == indexed_.end() ? nullptr : &indexes_[static_cast<size_t>(it - indexed_.begin())];
}

// An attribute that is not indexed and a value no entry has both give an empty span. The span
// views the index and is valid only as long as it.
std::span<const uint32_t> EntrySet::positions(std::string_view lowerAttribute,
                                              std::string_view lowerValue) const {
  const attributeIndex* index = indexOf(lowerAttribute);
  if (!index) return {};
  const uint32_t* slot = index->find(lowerValue);
  if (!slot) return {};
  // The slot holds run + 1, so it already names the end of the run, and one less names its start.
  const uint32_t begin = index->runStart[*slot - 1], end = index->runStart[*slot];
  return std::span<const uint32_t>(index->positions).subspan(begin, end - begin);
}

std::vector<SharedEntry> EntrySet::Equal(std::string_view lowerAttribute,
                                         std::string_view lowerValue) const {
  std::vector<SharedEntry> out;
  const auto list = positions(lowerAttribute, lowerValue);
  out.reserve(list.size());
  for (uint32_t pos : list) out.push_back(entries_[pos]);
  return out;
}

// Copies no entries, which lets configHandler::candidates compare several tests cheaply before
// fetching one list.
size_t EntrySet::CountEqual(std::string_view lowerAttribute, std::string_view lowerValue) const {
  return positions(lowerAttribute, lowerValue).size();
}

}  // namespace veyrun
