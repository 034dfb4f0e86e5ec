#pragma once
// The operational attributes of the config backend's accounts and groups:
// stable identities and the time of the configuration's last change, for the
// applications that key their users on them.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "ldap/records.h"

namespace veyrun {

// RFC 4122 4.3: the version-5 (SHA-1) UUID of name under this project's own
// namespace, in lower-case hexadecimal. The same name always gives the same UUID.
[[nodiscard]] std::string NameUUID(std::string_view name);

// RFC 4517 3.3.13: "YYYYMMDDHHMMSSZ", in UTC.
[[nodiscard]] std::string GeneralizedTime(std::chrono::system_clock::time_point t);

// Added to an entry only for a search or compare that names them or asks for
// "+": most never do, and kept in every entry they would be a large share of
// its size.
class OperationalAttributes {
 public:
  // modified: when the configuration last changed.
  explicit OperationalAttributes(std::chrono::system_clock::time_point modified);

  // Whether attribute is one of them, without regard to letter case.
  [[nodiscard]] static bool Names(std::string_view attribute);
  // The entryUUID of an entry: of its DN in normal form, so that letter case
  // and blanks do not change it.
  [[nodiscard]] static std::string UUIDOf(std::string_view dn);

  // A copy of entry with entryUUID, entryDN, createTimestamp, modifyTimestamp
  // and hasSubordinates after its own attributes, counted in Operational.
  [[nodiscard]] std::shared_ptr<const ldap::Entry> With(const ldap::Entry& entry) const;

 private:
  // The same in every entry: shared.
  ldap::EntryAttributePtr created_, modified_, hasSubordinates_;
};

}  // namespace veyrun
