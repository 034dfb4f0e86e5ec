#include "service/config_backend/entry_set.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <unordered_map>

#include "ldap/casefold.h"

namespace veyrun {

namespace {

constexpr uint32_t none = std::numeric_limits<uint32_t>::max();

// ASCII without capitals is its own lower-case form.
bool foldsToItself(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    return static_cast<unsigned char>(c) >= 0x80 || (c >= 'A' && c <= 'Z');
  });
}

// The low bits of a value's hash: its home slot, and its tag in every slot.
uint32_t tagOf(std::string_view value) { return static_cast<uint32_t>(std::hash<std::string_view>{}(value)); }

// One indexed value of an entry: the key it is found by, and where.
struct occurrence {
  std::string_view key;
  uint32_t position;
};

}  // namespace

EntrySet::EntrySet(std::vector<SharedEntry> entries, const std::vector<std::string>& indexed,
                   const std::optional<ComputedAttribute>& computed)
    : entries_(std::move(entries)), indexed_(indexed), indexes_(indexed_.size()), indexOfSlot_(indexed_.size()) {
  // Lower-cased once here, so that no lookup folds an entry's value again.
  std::vector<std::vector<occurrence>> found(indexed_.size());
  // Entries repeat a few attribute names: each is matched against the indexed
  // ones once, not once per entry.
  std::unordered_map<std::string_view, uint32_t> slotOfName;  // none: not indexed
  auto slotOf = [&](std::string_view name) {
    auto [known, added] = slotOfName.try_emplace(name, none);
    if (added) {
      auto slot = std::find_if(indexed_.begin(), indexed_.end(),
                               [&](const std::string& indexedName) { return ldap::EqualFold(name, indexedName); });
      if (slot != indexed_.end()) known->second = static_cast<uint32_t>(slot - indexed_.begin());
    }
    return known->second;
  };
  // Shared records (the object classes) repeat the same values in every entry:
  // each is folded and stored once.
  std::unordered_map<std::string_view, std::string_view> foldedOf;
  auto keyOf = [&](std::string_view value) -> std::string_view {
    if (foldsToItself(value)) return value;
    auto [folded, first] = foldedOf.try_emplace(value, value);
    if (first) {
      std::string lower = ldap::ToLower(value);
      if (lower != value) folded->second = folded_.emplace_back(std::move(lower));
    }
    return folded->second;
  };
  // Entries list their attributes in much the same order and share many
  // records: what the entry before had at the same place is tried first, which
  // costs no hash of the name and, for the same shared record, no folding.
  struct place {
    const ldap::EntryAttribute* record = nullptr;  // every entry lives on, so no address is reused
    std::string_view name;
    uint32_t slot = none;
    std::vector<std::string_view> keys;  // of record, when indexed
  };
  std::vector<place> places;
  // All values first, into one string that no longer grows once views point into it.
  const uint32_t computedSlot = computed ? slotOf(computed->LowerName) : none;
  std::vector<size_t> computedEnds;
  if (computedSlot != none) {
    computedEnds.reserve(entries_.size());
    for (const auto& e : entries_) computedEnds.push_back((computed_ += computed->ValueOf(*e)).size());
    computed_.shrink_to_fit();
  }
  for (uint32_t pos = 0; pos < entries_.size(); ++pos) {
    if (computedSlot != none) {
      const size_t begin = pos == 0 ? 0 : computedEnds[pos - 1];
      found[computedSlot].push_back({keyOf(std::string_view(computed_).substr(begin, computedEnds[pos] - begin)), pos});
    }
    const auto& attributes = entries_[pos]->Attributes;
    if (places.size() < attributes.size()) places.resize(attributes.size());
    for (size_t i = 0; i < attributes.size(); ++i) {
      const ldap::EntryAttribute& attr = *attributes[i];
      place& at = places[i];
      if (at.record != &attr) {
        if (at.name != attr.Name) {
          at.name = attr.Name;
          at.slot = slotOf(attr.Name);
        }
        at.record = &attr;
        at.keys.clear();
        if (at.slot != none)
          for (const auto& value : attr.Values) at.keys.push_back(keyOf(value));
      }
      if (at.slot == none) continue;
      for (std::string_view key : at.keys) found[at.slot].push_back({key, pos});
    }
  }

  for (size_t slot = 0; slot < indexed_.size(); ++slot) {
    // Attributes that always hold the same values (uid and cn of accounts,
    // member and uniqueMember of groups) share one index.
    const auto same = std::find_if(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(slot),
                                   [&](const std::vector<occurrence>& other) {
                                     return std::equal(other.begin(), other.end(), found[slot].begin(),
                                                       found[slot].end(), [](const occurrence& a, const occurrence& b) {
                                                         return a.position == b.position && a.key == b.key;
                                                       });
                                   });
    indexOfSlot_[slot] = static_cast<uint32_t>(same - found.begin());
    if (indexOfSlot_[slot] != slot) continue;
    attributeIndex& index = indexes_[slot];
    const std::vector<occurrence>& list = found[slot];
    std::vector<uint32_t> last;                    // per run: the latest entry
    std::vector<uint32_t> runOfEach(list.size());  // per occurrence: its run, or none for a repeat
    for (size_t i = 0; i < list.size(); ++i) {
      const uint32_t run = index.runOf(list[i].key);
      if (run == last.size()) last.push_back(none);
      // Positions ascend, so a repeat of this entry can only be the last one.
      if (last[run] == list[i].position) {
        runOfEach[i] = none;
        continue;
      }
      last[run] = list[i].position;
      ++index.runs[run].end;  // the run's length, until the ranges are laid out below
      runOfEach[i] = run;
    }
    uint32_t begin = 0;
    for (auto& r : index.runs) {
      const uint32_t length = r.end;
      r.begin = r.end = begin;  // end then advances as the positions are placed
      begin += length;
    }
    index.positions.resize(begin);
    for (size_t i = 0; i < list.size(); ++i)
      if (runOfEach[i] != none) index.positions[index.runs[runOfEach[i]].end++] = list[i].position;
    for (auto& r : index.runs) r.first = index.positions[r.begin];
    // Grown by doubling: up to half of it would stay unused for good.
    index.runs.shrink_to_fit();
  }
}

size_t EntrySet::attributeIndex::slotOf(std::string_view value, uint32_t tag) const {
  const size_t mask = slots.size() - 1;
  size_t i = tag & mask;
  while (slots[i].run != 0 && (slots[i].tag != tag || runs[slots[i].run - 1].value != value)) i = (i + 1) & mask;
  return i;
}

uint32_t EntrySet::attributeIndex::runOf(std::string_view value) {
  // At most half full, so that a probe ends soon.
  if (2 * (runs.size() + 1) > slots.size()) {
    std::vector<slot> old = std::move(slots);
    slots.assign(std::max<size_t>(16, 2 * old.size()), slot{});
    const size_t mask = slots.size() - 1;
    for (const slot& s : old) {
      if (s.run == 0) continue;
      size_t i = s.tag & mask;
      while (slots[i].run != 0) i = (i + 1) & mask;
      slots[i] = s;
    }
  }
  const uint32_t tag = tagOf(value);
  slot& s = slots[slotOf(value, tag)];
  if (s.run == 0) {
    runs.push_back({value, 0, 0});
    s = {tag, static_cast<uint32_t>(runs.size())};
  }
  return s.run - 1;
}

const EntrySet::attributeIndex::run* EntrySet::attributeIndex::find(std::string_view value) const {
  if (slots.empty()) return nullptr;
  const slot& s = slots[slotOf(value, tagOf(value))];
  return s.run == 0 ? nullptr : &runs[s.run - 1];
}

bool EntrySet::Indexed(std::string_view lowerAttribute) const { return indexOf(lowerAttribute) != nullptr; }

const EntrySet::attributeIndex* EntrySet::indexOf(std::string_view lowerAttribute) const {
  auto it = std::find(indexed_.begin(), indexed_.end(), lowerAttribute);
  return it == indexed_.end() ? nullptr : &indexes_[indexOfSlot_[static_cast<size_t>(it - indexed_.begin())]];
}

std::span<const uint32_t> EntrySet::positions(std::string_view lowerAttribute,
                                              std::string_view lowerValue) const {
  const attributeIndex* index = indexOf(lowerAttribute);
  if (!index) return {};
  const attributeIndex::run* run = index->find(lowerValue);
  if (!run) return {};
  if (run->end - run->begin == 1) return {&run->first, 1};
  return std::span<const uint32_t>(index->positions).subspan(run->begin, run->end - run->begin);
}

std::vector<SharedEntry> EntrySet::Equal(std::string_view lowerAttribute,
                                         std::string_view lowerValue) const {
  std::vector<SharedEntry> out;
  const auto list = positions(lowerAttribute, lowerValue);
  out.reserve(list.size());
  for (uint32_t pos : list) out.push_back(entries_[pos]);
  return out;
}

size_t EntrySet::CountEqual(std::string_view lowerAttribute, std::string_view lowerValue) const {
  return positions(lowerAttribute, lowerValue).size();
}

}  // namespace veyrun
