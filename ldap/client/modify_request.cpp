/*
 * Collects attribute changes in three lists and turns them into the operation element of a modify
 * request. Encoding nests from the inside out: each attribute becomes a type and a set of values,
 * each change pairs that with its operation number, and the changes follow the DN. The message ID
 * is not added here but by the envelope that the caller wraps around the result.
 */
#include "ldap/client/modify_request.h"

#include "ldap/ldap.h"

namespace ldap {

using namespace ber;

PacketPtr PartialAttribute::encode() const {
  auto seq = Encode(ClassUniversal, TypeConstructed, TagSequence, std::monostate{});
  seq->AppendChild(NewString(ClassUniversal, TypePrimitive, TagOctetString, attrType));
  auto values = Encode(ClassUniversal, TypeConstructed, TagSet, std::monostate{});
  for (const auto& value : attrVals)
    values->AppendChild(NewString(ClassUniversal, TypePrimitive, TagOctetString, value));
  // Appended even when there are no values: the empty set is how a delete names the whole
  // attribute.
  seq->AppendChild(values);
  return seq;
}

void ModifyRequest::Add(std::string attrType, std::vector<std::string> attrVals) {
  addAttributes.push_back({std::move(attrType), std::move(attrVals)});
}

void ModifyRequest::Delete(std::string attrType, std::vector<std::string> attrVals) {
  deleteAttributes.push_back({std::move(attrType), std::move(attrVals)});
}

void ModifyRequest::Replace(std::string attrType, std::vector<std::string> attrVals) {
  replaceAttributes.push_back({std::move(attrType), std::move(attrVals)});
}

PacketPtr ModifyRequest::encode() const {
  auto op = Encode(ClassApplication, TypeConstructed, ApplicationModifyRequest, std::monostate{});
  op->AppendChild(NewString(ClassUniversal, TypePrimitive, TagOctetString, dn));
  auto changes = Encode(ClassUniversal, TypeConstructed, TagSequence, std::monostate{});
  auto appendChanges = [&changes](uint64_t operation, const std::vector<PartialAttribute>& list) {
    for (const auto& attribute : list) {
      auto change = Encode(ClassUniversal, TypeConstructed, TagSequence, std::monostate{});
      change->AppendChild(NewInteger(ClassUniversal, TypePrimitive, TagEnumerated, operation));
      change->AppendChild(attribute.encode());
      changes->AppendChild(change);
    }
  };
  // Call order across kinds is lost: Replace and then Add on one attribute sends the add first, so
  // the replace takes effect last.
  appendChanges(ModifyOperationAdd, addAttributes);
  appendChanges(ModifyOperationDelete, deleteAttributes);
  appendChanges(ModifyOperationReplace, replaceAttributes);
  op->AppendChild(changes);
  return op;
}

}  // namespace ldap
