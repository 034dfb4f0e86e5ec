#pragma once
// Which of an entry's attributes a search returns (RFC 4511 4.5.1.8), prepared
// once per search.
#include <bitset>
#include <string>
#include <unordered_set>
#include <vector>

#include "ldap/records.h"

namespace ldap {

class AttributeSelection {
 public:
  // No names (or only "") select every attribute but an entry's operational
  // ones, as does "*" among the names; "1.1" selects nothing by itself; "+"
  // selects the operational attributes.
  // Otherwise the attributes whose name equals a requested one regardless of case.
  explicit AttributeSelection(const std::vector<std::string>& requested);

  // Whether every attribute of the entry is sent, so it goes out as it is.
  [[nodiscard]] bool Whole(const Entry& entry) const {
    return all_ && (operational_ || entry.Operational == 0);
  }
  // The selected attributes in the entry's order, each once however often the
  // request names it.
  void Select(const Entry& entry, std::vector<const EntryAttribute*>& out) const;

 private:
  [[nodiscard]] bool wanted(const std::string& name) const;

  bool all_ = false;
  bool operational_ = false;
  std::vector<std::string> names_;           // distinct, for short lists
  // The short list's first octets, lower-cased: most attributes of an entry
  // are passed over on one test. anyFirst_: a name begins beyond ASCII.
  std::bitset<128> firsts_;
  bool anyFirst_ = false;
  std::unordered_set<std::string> lowered_;  // lower-cased, for long ones
};

// The same for one entry, as a list.
[[nodiscard]] std::vector<const EntryAttribute*> filterAttributes(
    const Entry& entry, const std::vector<std::string>& attributes);

}  // namespace ldap
