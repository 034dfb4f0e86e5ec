#pragma once
// The changes of one modify request (RFC 4511 section 4.6).
#include <string>
#include <vector>

#include "ber/packet.h"

namespace ldap {

inline constexpr uint64_t ModifyOperationAdd = 0;
inline constexpr uint64_t ModifyOperationDelete = 1;
inline constexpr uint64_t ModifyOperationReplace = 2;

struct PartialAttribute {
  std::string attrType;
  std::vector<std::string> attrVals;

  // The PartialAttribute sequence: the type, then the SET of values in order.
  [[nodiscard]] ber::PacketPtr encode() const;
};

struct ModifyRequest {
  explicit ModifyRequest(std::string dn) : dn(std::move(dn)) {}

  // Each appends one change to its own list.
  void Add(std::string attrType, std::vector<std::string> attrVals);
  // With no values the whole attribute is deleted.
  void Delete(std::string attrType, std::vector<std::string> attrVals);
  void Replace(std::string attrType, std::vector<std::string> attrVals);

  // The Modify Request operation element. Changes are written grouped by kind:
  // every add, then every delete, then every replace, each in the order added.
  [[nodiscard]] ber::PacketPtr encode() const;

  std::string dn;
  std::vector<PartialAttribute> addAttributes;
  std::vector<PartialAttribute> deleteAttributes;
  std::vector<PartialAttribute> replaceAttributes;
};

}  // namespace ldap
