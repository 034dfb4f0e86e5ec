#include "ldap/client/detail/requests.h"

#include "ldap/filter/filter.h"
#include "ldap/ldap.h"

namespace ldap {

using namespace ber;

namespace {
// Signed fields widened with their sign, then sent as the unsigned 64-bit value.
uint64_t asWireInteger(int value) {
  return static_cast<uint64_t>(static_cast<int64_t>(value));
}
}  // namespace

PacketPtr newRequestEnvelope(uint64_t messageID) {
  auto packet = Encode(ClassUniversal, TypeConstructed, TagSequence, std::monostate{}, "LDAP Request");
  packet->AppendChild(NewInteger(ClassUniversal, TypePrimitive, TagInteger, messageID, "MessageID"));
  return packet;
}

PacketPtr encodeBindRequest(std::string_view username, std::string_view password) {
  auto op = Encode(ClassApplication, TypeConstructed, ApplicationBindRequest, std::monostate{},
                   "Bind Request");
  op->AppendChild(NewInteger(ClassUniversal, TypePrimitive, TagInteger, 3, "Version"));
  op->AppendChild(NewString(ClassUniversal, TypePrimitive, TagOctetString, username, "User Name"));
  op->AppendChild(NewString(ClassContext, TypePrimitive, 0, password, "Password"));
  return op;
}

PacketPtr encodeUnbindRequest() {
  return Encode(ClassApplication, TypePrimitive, ApplicationUnbindRequest, std::monostate{},
                "Unbind Request");
}

Result<PacketPtr> encodeSearchRequest(const SearchRequest& request) {
  // A filter the server compiled already is copied (its children shared), not compiled again.
  auto filter = request.CompiledFilter ? Result<PacketPtr>(std::make_shared<Packet>(*request.CompiledFilter))
                                       : CompileFilter(request.Filter);
  if (!filter) return unexpected(filter.error());
  auto op = Encode(ClassApplication, TypeConstructed, ApplicationSearchRequest, std::monostate{},
                   "Search Request");
  op->AppendChild(NewString(ClassUniversal, TypePrimitive, TagOctetString, request.BaseDN, "Base DN"));
  op->AppendChild(NewInteger(ClassUniversal, TypePrimitive, TagEnumerated,
                             asWireInteger(request.Scope), "Scope"));
  op->AppendChild(NewInteger(ClassUniversal, TypePrimitive, TagEnumerated,
                             asWireInteger(request.DerefAliases), "Deref Aliases"));
  op->AppendChild(NewInteger(ClassUniversal, TypePrimitive, TagInteger,
                             asWireInteger(request.SizeLimit), "Size Limit"));
  op->AppendChild(NewInteger(ClassUniversal, TypePrimitive, TagInteger,
                             asWireInteger(request.TimeLimit), "Time Limit"));
  op->AppendChild(NewBoolean(ClassUniversal, TypePrimitive, TagBoolean, request.TypesOnly, "Types Only"));
  op->AppendChild(*filter);
  auto attributes = Encode(ClassUniversal, TypeConstructed, TagSequence, std::monostate{}, "Attributes");
  for (const auto& attribute : request.Attributes)
    attributes->AppendChild(NewString(ClassUniversal, TypePrimitive, TagOctetString, attribute, "Attribute"));
  op->AppendChild(attributes);
  return op;
}

PacketPtr encodeCompareRequest(const CompareRequest& request) {
  auto op = Encode(ClassApplication, TypeConstructed, ApplicationCompareRequest, std::monostate{},
                   "Compare Request");
  op->AppendChild(NewString(ClassUniversal, TypePrimitive, TagOctetString, request.DN, "DN"));
  auto ava = Encode(ClassUniversal, TypeConstructed, TagSequence, std::monostate{}, "Assertion");
  ava->AppendChild(NewString(ClassUniversal, TypePrimitive, TagOctetString, request.Attribute, "Attribute"));
  ava->AppendChild(NewString(ClassUniversal, TypePrimitive, TagOctetString, request.Value, "Value"));
  op->AppendChild(ava);
  return op;
}

PacketPtr encodeStartTLSRequest(uint64_t messageID) {
  auto packet = newRequestEnvelope(messageID);
  auto op = Encode(ClassApplication, TypeConstructed, ApplicationExtendedRequest, std::monostate{},
                   "Start TLS");
  op->AppendChild(NewString(ClassContext, TypePrimitive, 0, StartTLSOID, "TLS Extended Command"));
  packet->AppendChild(op);
  return packet;
}

}  // namespace ldap
