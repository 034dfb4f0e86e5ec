#include "service/entry_set.h"

#include <algorithm>

#include "ldap/casefold.h"

namespace veyrun {

namespace {

std::string indexKey(std::string_view lowerAttribute, std::string_view lowerValue) {
  std::string key;
  key.reserve(lowerAttribute.size() + 1 + lowerValue.size());
  key.append(lowerAttribute);
  key.push_back('\0');
  key.append(lowerValue);
  return key;
}

}  // namespace

EntrySet::EntrySet(std::vector<SharedEntry> entries, const std::vector<std::string>& indexed)
    : entries_(std::move(entries)), indexed_(indexed) {
  for (uint32_t pos = 0; pos < entries_.size(); ++pos) {
    for (const auto& attr : entries_[pos]->Attributes) {
      const std::string name = ldap::ToLower(attr->Name);
      if (!Indexed(name)) continue;
      for (const auto& value : attr->Values) {
        auto& list = index_[indexKey(name, ldap::ToLower(value))];
        // Positions ascend, so a repeat of this entry can only be the last one.
        if (list.empty() || list.back() != pos) list.push_back(pos);
      }
    }
  }
}

bool EntrySet::Indexed(std::string_view lowerAttribute) const {
  return std::find(indexed_.begin(), indexed_.end(), lowerAttribute) != indexed_.end();
}

const std::vector<uint32_t>* EntrySet::positions(std::string_view lowerAttribute,
                                                 std::string_view lowerValue) const {
  auto it = index_.find(indexKey(lowerAttribute, lowerValue));
  return it == index_.end() ? nullptr : &it->second;
}

std::vector<SharedEntry> EntrySet::Equal(std::string_view lowerAttribute,
                                         std::string_view lowerValue) const {
  std::vector<SharedEntry> out;
  if (const auto* list = positions(lowerAttribute, lowerValue)) {
    out.reserve(list->size());
    for (uint32_t pos : *list) out.push_back(entries_[pos]);
  }
  return out;
}

size_t EntrySet::CountEqual(std::string_view lowerAttribute, std::string_view lowerValue) const {
  const auto* list = positions(lowerAttribute, lowerValue);
  return list ? list->size() : 0;
}

}  // namespace veyrun
