#pragma once
// A fixed list of shared, immutable entries with an equality index on a few
// attributes, so that a search naming one of them gets only its candidates.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ldap/records.h"

namespace veyrun {

using SharedEntry = std::shared_ptr<const ldap::Entry>;

class EntrySet {
 public:
  EntrySet() = default;
  // indexed: attribute names (lower case) whose values are indexed.
  EntrySet(std::vector<SharedEntry> entries, const std::vector<std::string>& indexed);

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
  const std::vector<uint32_t>* positions(std::string_view lowerAttribute,
                                         std::string_view lowerValue) const;

  std::vector<SharedEntry> entries_;
  std::vector<std::string> indexed_;
  // attribute '\0' value -> ascending positions in entries_
  std::unordered_map<std::string, std::vector<uint32_t>> index_;
};

}  // namespace veyrun
