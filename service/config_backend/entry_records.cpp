/*
 * Makes attribute records either singly on the heap or as places in one block allocated in full up
 * front and filled in order.
 */
#include "service/config_backend/entry_records.h"

#include <stdexcept>

namespace veyrun {

ldap::EntryAttributePtr SharedRecord(std::string name, std::vector<std::string> values) {
  auto attr = std::make_shared<ldap::EntryAttribute>();
  attr->Name = std::move(name);
  attr->Values = std::move(values);
  return attr;
}

EntryRecords::EntryRecords(size_t capacity)
    : block_(std::make_shared<ldap::EntryAttribute[]>(capacity)), capacity_(capacity) {}

ldap::EntryAttributePtr EntryRecords::Add(std::string name, std::vector<std::string> values) {
  // The block cannot grow, since pointers already handed out refer into it: with capacity 2, a
  // third Add throws before writing anything.
  if (used_ == capacity_) throw std::logic_error("EntryRecords: more records than its capacity");
  ldap::EntryAttribute& record = block_[used_++];
  record.Name = std::move(name);
  record.Values = std::move(values);
  // Shares the block's ownership: the record lives as long as any pointer to it.
  return {block_, &record};
}

ldap::EntryAttributePtr EntryRecords::Share(const ldap::EntryAttributePtr& record) const {
  // Counts references on the block only, so this pointer does not keep the record itself alive.
  return {block_, record.get()};
}

}  // namespace veyrun
