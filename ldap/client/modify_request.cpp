/*
 * Collects the changes of a modify request and turns them into a BER tree. Add, Delete and Replace
 * only append to their lists; nothing is checked or merged, so the same attribute may appear
 * several times. ModifyRequest::encode reads the lists without altering them and has
 * PartialAttribute::encode build the inner part of each change.
 */
#include "ldap/client/modify_request.h"

#include "ldap/ldap.h"

namespace ldap {

using namespace ber;

PacketPtr PartialAttribute::encode() const {
  auto seq = Encode(ClassUniversal, TypeConstructed, TagSequence, std::monostate{}, "PartialAttribute");
  seq->AppendChild(NewString(ClassUniversal, TypePrimitive, TagOctetString, attrType, "Type"));
  // The SET is appended even when there are no values, so the sequence keeps its two children.
  auto values = Encode(ClassUniversal, TypeConstructed, TagSet, std::monostate{}, "AttributeValue");
  for (const auto& value : attrVals)
    values->AppendChild(NewString(ClassUniversal, TypePrimitive, TagOctetString, value, "Vals"));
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
  auto op = Encode(ClassApplication, TypeConstructed, ApplicationModifyRequest, std::monostate{},
                   "Modify Request");
  op->AppendChild(NewString(ClassUniversal, TypePrimitive, TagOctetString, dn, "DN"));
  auto changes = Encode(ClassUniversal, TypeConstructed, TagSequence, std::monostate{}, "Changes");
  // Wraps each attribute with its operation code: Replace("mail", {"a"}) becomes the sequence 2,
  // ("mail", {"a"}).
  auto appendChanges = [&changes](uint64_t operation, const std::vector<PartialAttribute>& list) {
    for (const auto& attribute : list) {
      auto change = Encode(ClassUniversal, TypeConstructed, TagSequence, std::monostate{}, "Change");
      change->AppendChild(NewInteger(ClassUniversal, TypePrimitive, TagEnumerated, operation, "Operation"));
      change->AppendChild(attribute.encode());
      changes->AppendChild(change);
    }
  };
  // These calls fix the order on the wire: a Replace made before an Add still goes out after it.
  appendChanges(ModifyOperationAdd, addAttributes);
  appendChanges(ModifyOperationDelete, deleteAttributes);
  appendChanges(ModifyOperationReplace, replaceAttributes);
  op->AppendChild(changes);
  return op;
}

}  // namespace ldap
