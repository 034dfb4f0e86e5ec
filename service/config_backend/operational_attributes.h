#pragma once
// The operational attributes of the config backend's accounts and groups:
// stable identities and the time of the configuration's last change, for the
// applications that key their users on them.
#include <chrono>
#include <string>
#include <string_view>

#include "ldap/records.h"
#include "service/config_backend/entry_records.h"

namespace veyrun {

// RFC 4122 4.3: the version-5 (SHA-1) UUID of name under this project's own
// namespace, in lower-case hexadecimal. The same name always gives the same UUID.
[[nodiscard]] std::string NameUUID(std::string_view name);

// RFC 4517 3.3.13: "YYYYMMDDHHMMSSZ", in UTC.
[[nodiscard]] std::string GeneralizedTime(std::chrono::system_clock::time_point t);

class OperationalAttributes {
 public:
  // modified: when the configuration last changed.
  explicit OperationalAttributes(std::chrono::system_clock::time_point modified);

  // Appends entryUUID (of the DN in normal form, so letter case and blanks do
  // not change it), entryDN, createTimestamp, modifyTimestamp and
  // hasSubordinates, and counts them in entry.Operational. The first two are
  // the entry's own, taken from own.
  void AppendTo(ldap::Entry& entry, EntryRecords& own) const;
  static constexpr size_t OwnRecords = 2;
  static constexpr size_t Records = 5;

 private:
  // The same in every entry: shared.
  ldap::EntryAttributePtr created_, modified_, hasSubordinates_;
};

}  // namespace veyrun
