/*
 * Builds outgoing LDAP messages in two ways. The tree builders return packet nodes, mostly a bare
 * operation that the caller appends to an envelope carrying the message ID. The direct writers for
 * bind and search append octets to a string and then wrap it through a shared helper, which needs
 * the finished operation to know its length. Both ways must yield the same octets, so a change to
 * a field or its order in one belongs in the other too.
 */
#include "ldap/client/detail/requests.h"

#include "ber/writer.h"
#include "ldap/control/control.h"
#include "ldap/filter/filter.h"
#include "ldap/ldap.h"

namespace ldap {

using namespace ber;

namespace {
// Signed fields widened with their sign, then sent as the unsigned 64-bit value.
uint64_t asWireInteger(int value) {
  // For example, -1 becomes 18446744073709551615, while zero and positive values stay as they are.
  return static_cast<uint64_t>(static_cast<int64_t>(value));
}
}  // namespace

PacketPtr newRequestEnvelope(uint64_t messageID) {
  auto packet = Encode(ClassUniversal, TypeConstructed, TagSequence, std::monostate{});
  // The ID has to be the first child: messageIDOf reads child 0, and Conn::send refuses a packet
  // in which it finds no number there.
  packet->AppendChild(NewInteger(ClassUniversal, TypePrimitive, TagInteger, messageID));
  return packet;
}

PacketPtr encodeBindRequest(std::string_view username, std::string_view password) {
  auto op = Encode(ClassApplication, TypeConstructed, ApplicationBindRequest, std::monostate{});
  // The protocol version, which comes before the name.
  op->AppendChild(NewInteger(ClassUniversal, TypePrimitive, TagInteger, 3));
  op->AppendChild(NewString(ClassUniversal, TypePrimitive, TagOctetString, username));
  // Context tag 0 selects simple authentication among the bind choices; a universal octet string
  // tag would not be recognised as a credential.
  op->AppendChild(NewString(ClassContext, TypePrimitive, 0, password));
  return op;
}

PacketPtr encodeUnbindRequest() {
  // Unbind has no fields, so it is a primitive element with empty content.
  return Encode(ClassApplication, TypePrimitive, ApplicationUnbindRequest, std::monostate{});
}

Result<PacketPtr> encodeSearchRequest(const SearchRequest& request) {
  // A filter the server compiled already is encoded, not compiled again.
  auto filter = request.CompiledFilter ? Result<PacketPtr>(FilterTree(request.CompiledFilter->Root()))
                                       : CompileFilter(request.Filter);
  // Checked before any node of the operation is built; a filter that was compiled earlier never
  // takes this exit.
  if (!filter) return unexpected(filter.error());
  auto op = Encode(ClassApplication, TypeConstructed, ApplicationSearchRequest, std::monostate{});
  op->AppendChild(NewString(ClassUniversal, TypePrimitive, TagOctetString, request.BaseDN));
  op->AppendChild(NewInteger(ClassUniversal, TypePrimitive, TagEnumerated, asWireInteger(request.Scope)));
  op->AppendChild(NewInteger(ClassUniversal, TypePrimitive, TagEnumerated,
                             asWireInteger(request.DerefAliases)));
  op->AppendChild(NewInteger(ClassUniversal, TypePrimitive, TagInteger, asWireInteger(request.SizeLimit)));
  op->AppendChild(NewInteger(ClassUniversal, TypePrimitive, TagInteger, asWireInteger(request.TimeLimit)));
  op->AppendChild(NewBoolean(ClassUniversal, TypePrimitive, TagBoolean, request.TypesOnly));
  op->AppendChild(*filter);
  auto attributes = Encode(ClassUniversal, TypeConstructed, TagSequence, std::monostate{});
  for (const auto& attribute : request.Attributes)
    attributes->AppendChild(NewString(ClassUniversal, TypePrimitive, TagOctetString, attribute));
  // Sent even when empty, as the field is mandatory; an empty list asks for all user attributes.
  op->AppendChild(attributes);
  return op;
}

namespace {

// The envelope around an operation (and controls) already written.
std::string envelope(uint64_t messageID, uint8_t opIdentifier, std::string_view opContent,
                     std::string_view controls) {
  // Sizes are worked out from the inside, because each header states its length ahead of its
  // content. With ID 5, 20 octets of operation and no controls, the ID takes 3 octets and the
  // operation 22, so the content is 25 and the whole message 27.
  const size_t idSize = ElementSize(IntegerContentSize(messageID));
  const size_t content = idSize + ElementSize(opContent.size()) + controls.size();
  std::string out;
  out.reserve(ElementSize(content));
  AppendHeader(out, ClassUniversal | TypeConstructed | TagSequence, content);
  AppendInteger(out, ClassUniversal | TypePrimitive | TagInteger, messageID);
  // Class, constructed bit and tag number share this one octet, which works only for tag numbers
  // below 31.
  AppendHeader(out, opIdentifier, opContent.size());
  out += opContent;
  // The controls bring their own header, which is why their plain size was added to the content
  // above.
  out += controls;
  return out;
}

}  // namespace

std::string encodeBindMessage(uint64_t messageID, std::string_view username, std::string_view password) {
  std::string op;
  op.reserve(16 + username.size() + password.size());
  AppendInteger(op, ClassUniversal | TypePrimitive | TagInteger, 3);
  AppendOctetString(op, ClassUniversal | TypePrimitive | TagOctetString, username);
  AppendOctetString(op, ClassContext | TypePrimitive | 0, password);
  return envelope(messageID, ClassApplication | TypeConstructed | ApplicationBindRequest, op, {});
}

// Only `filter` is encoded; the request's own filter text and compiled filter are not looked at
// here, so the caller must pass the one that belongs to the request.
std::string encodeSearchMessage(uint64_t messageID, const SearchRequest& request,
                                const SearchFilter& filter) {
  size_t attributesSize = 0;
  // Counts each attribute with its header. The sum must be exact, since it becomes the length of
  // the attribute sequence below; names of 2 and 4 octets give 4 + 6 = 10.
  for (const auto& attribute : request.Attributes) attributesSize += ElementSize(attribute.size());
  std::string op;
  // Just a reservation: a low estimate costs a reallocation and does not alter the output.
  op.reserve(64 + request.BaseDN.size() + filter.SizeHint() + attributesSize);
  AppendOctetString(op, ClassUniversal | TypePrimitive | TagOctetString, request.BaseDN);
  AppendInteger(op, ClassUniversal | TypePrimitive | TagEnumerated, asWireInteger(request.Scope));
  AppendInteger(op, ClassUniversal | TypePrimitive | TagEnumerated, asWireInteger(request.DerefAliases));
  AppendInteger(op, ClassUniversal | TypePrimitive | TagInteger, asWireInteger(request.SizeLimit));
  AppendInteger(op, ClassUniversal | TypePrimitive | TagInteger, asWireInteger(request.TimeLimit));
  AppendHeader(op, ClassUniversal | TypePrimitive | TagBoolean, 1);
  op += request.TypesOnly ? '\x01' : '\x00';
  AppendFilterOctets(op, filter.Root());
  AppendHeader(op, ClassUniversal | TypeConstructed | TagSequence, attributesSize);
  for (const auto& attribute : request.Attributes)
    AppendOctetString(op, ClassUniversal | TypePrimitive | TagOctetString, attribute);
  std::string controls;
  // Without controls the string stays empty and the message ends after the operation, with no
  // empty controls element.
  if (!request.Controls.empty()) encodeControls(request.Controls)->AppendBytes(controls);
  return envelope(messageID, ClassApplication | TypeConstructed | ApplicationSearchRequest, op, controls);
}

PacketPtr encodeCompareRequest(const CompareRequest& request) {
  auto op = Encode(ClassApplication, TypeConstructed, ApplicationCompareRequest, std::monostate{});
  op->AppendChild(NewString(ClassUniversal, TypePrimitive, TagOctetString, request.DN));
  auto ava = Encode(ClassUniversal, TypeConstructed, TagSequence, std::monostate{});
  ava->AppendChild(NewString(ClassUniversal, TypePrimitive, TagOctetString, request.Attribute));
  ava->AppendChild(NewString(ClassUniversal, TypePrimitive, TagOctetString, request.Value));
  // The attribute and value form a nested sequence of their own, beside the DN rather than
  // following it directly.
  op->AppendChild(ava);
  return op;
}

PacketPtr encodeStartTLSRequest(uint64_t messageID) {
  auto packet = newRequestEnvelope(messageID);
  auto op = Encode(ClassApplication, TypeConstructed, ApplicationExtendedRequest, std::monostate{});
  // Context tag 0 holds the name of the extended operation; StartTLS carries no request value, so
  // nothing follows it.
  op->AppendChild(NewString(ClassContext, TypePrimitive, 0, StartTLSOID));
  packet->AppendChild(op);
  return packet;
}

}  // namespace ldap
