#pragma once
// The attribute records that belong to one entry alone, allocated together: an
// account has a dozen of them, made for each search that returns it, and one
// allocation for all is both faster and smaller than one each (a control block
// and a heap header apiece).
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "ldap/records.h"

namespace veyrun {

// A record of its own, for records many entries share (object classes, a
// group's DN in memberOf, the root DSE's).
[[nodiscard]] ldap::EntryAttributePtr SharedRecord(std::string name, std::vector<std::string> values);

class EntryRecords {
 public:
  // capacity: how many records Add will be asked for, at most.
  explicit EntryRecords(size_t capacity);

  // A new record; it keeps the whole block alive, so it may be shared like any other.
  [[nodiscard]] ldap::EntryAttributePtr Add(std::string name, std::vector<std::string> values);
  // A record that many entries share, owned by whoever made it, which must
  // outlive the entry. Held through this block, so that entries made on several
  // threads at once do not all count references on the one shared record.
  [[nodiscard]] ldap::EntryAttributePtr Share(const ldap::EntryAttributePtr& record) const;

 private:
  std::shared_ptr<ldap::EntryAttribute[]> block_;
  size_t used_ = 0, capacity_;
};

}  // namespace veyrun
