#include "service/entry_set.h"

#include <algorithm>
#include <limits>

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
          if (lower != value) key = folded_.emplace_back(std::move(lower));
        }
        list.push_back({key, pos});
      }
    }
  }

  for (size_t slot = 0; slot < indexed_.size(); ++slot) {
    attributeIndex& index = indexes_[slot];
    const std::vector<occurrence>& list = found[slot];
    index.runOf.reserve(list.size());
    std::vector<uint32_t> length, last;  // per run: entries, and the latest entry
    std::vector<uint32_t> runs(list.size());  // per occurrence: its run, or none for a repeat
    for (size_t i = 0; i < list.size(); ++i) {
      auto [it, fresh] = index.runOf.try_emplace(list[i].key, static_cast<uint32_t>(length.size()));
      if (fresh) length.push_back(0), last.push_back(none);
      const uint32_t run = it->second;
      // Positions ascend, so a repeat of this entry can only be the last one.
      if (last[run] == list[i].position) {
        runs[i] = none;
        continue;
      }
      last[run] = list[i].position;
      ++length[run];
      runs[i] = run;
    }
    index.runStart.resize(length.size() + 1);
    for (size_t r = 0; r < length.size(); ++r) index.runStart[r + 1] = index.runStart[r] + length[r];
    index.positions.resize(index.runStart.back());
    std::vector<uint32_t>& next = last;  // reused: where each run's next position goes
    std::copy(index.runStart.begin(), index.runStart.end() - 1, next.begin());
    for (size_t i = 0; i < list.size(); ++i)
      if (runs[i] != none) index.positions[next[runs[i]]++] = list[i].position;
  }
}

bool EntrySet::Indexed(std::string_view lowerAttribute) const { return indexOf(lowerAttribute) != nullptr; }

const EntrySet::attributeIndex* EntrySet::indexOf(std::string_view lowerAttribute) const {
  auto it = std::find(indexed_.begin(), indexed_.end(), lowerAttribute);
  return it == indexed_.end() ? nullptr : &indexes_[static_cast<size_t>(it - indexed_.begin())];
}

std::span<const uint32_t> EntrySet::positions(std::string_view lowerAttribute,
                                              std::string_view lowerValue) const {
  const attributeIndex* index = indexOf(lowerAttribute);
  if (!index) return {};
  auto it = index->runOf.find(lowerValue);
  if (it == index->runOf.end()) return {};
  const uint32_t begin = index->runStart[it->second], end = index->runStart[it->second + 1];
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

size_t EntrySet::CountEqual(std::string_view lowerAttribute, std::string_view lowerValue) const {
  return positions(lowerAttribute, lowerValue).size();
}

}  // namespace veyrun
