/*
 * Encodes an LDAP message that carries a result code, with optional operation fields and controls.
 * BER puts each length before its content, so appendResult works out the sizes from the inside out
 * and then writes from the outside in; encodeResult does the same into a new string.
 */
#include "ldap/server/detail/result_encode.h"

#include "ber/packet.h"
#include "ber/writer.h"
#include "ldap/error.h"

namespace ldap {
namespace {

constexpr uint8_t universal(uint8_t tag) { return ber::ClassUniversal | ber::TypePrimitive | tag; }

}  // namespace

void appendResult(std::string& out, uint64_t messageID, uint8_t tag, uint64_t code,
                  std::string_view matchedDN, std::string_view text, std::string_view extra,
                  std::string_view controls) {
  // Must come before the sizes, which have to be computed from the code that is written.
  code = ResultCodeOctet(code);
  // With message ID 1, code 0 and no texts this is 3 + 2 + 2 = 7, msgContent is 3 + 9 = 12, and
  // the message takes 14 octets.
  size_t opContent = ber::ElementSize(ber::IntegerContentSize(code)) +
                     ber::ElementSize(matchedDN.size()) + ber::ElementSize(text.size()) +
                     extra.size();
  size_t msgContent = ber::ElementSize(ber::IntegerContentSize(messageID)) +
                      ber::ElementSize(opContent) + controls.size();
  out.reserve(out.size() + ber::ElementSize(msgContent));
  ber::AppendHeader(out, ber::ClassUniversal | ber::TypeConstructed | ber::TagSequence, msgContent);
  ber::AppendInteger(out, universal(ber::TagInteger), messageID);
  ber::AppendHeader(out, ber::ClassApplication | ber::TypeConstructed | tag, opContent);
  ber::AppendInteger(out, universal(ber::TagEnumerated), code);
  ber::AppendOctetString(out, universal(ber::TagOctetString), matchedDN);
  ber::AppendOctetString(out, universal(ber::TagOctetString), text);
  // Both are copied as they are, so they must already be BER: extra lies inside the operation,
  // controls after it.
  out.append(extra);
  out.append(controls);
}

std::string encodeResult(uint64_t messageID, uint8_t tag, uint64_t code, std::string_view matchedDN,
                         std::string_view text, std::string_view extra, std::string_view controls) {
  std::string out;
  appendResult(out, messageID, tag, code, matchedDN, text, extra, controls);
  return out;
}

}  // namespace ldap
