#include "ldap/server/detail/search_encode.h"

#include "ldap/ldap.h"

namespace ldap {
namespace {

// Sizes and headers in BER's definite form with the shortest length, as ber::Packet
// writes them, so these messages are octet for octet what the element tree gives.
size_t lengthOctets(size_t length) {
  if (length < 0x80) return 1;
  size_t n = 1;
  while (length > 0) {
    ++n;
    length >>= 8;
  }
  return n;
}

size_t elementSize(size_t contentLength) { return 1 + lengthOctets(contentLength) + contentLength; }

void putHeader(std::string& out, uint8_t identifier, size_t length) {
  out.push_back(static_cast<char>(identifier));
  if (length < 0x80) {
    out.push_back(static_cast<char>(length));
    return;
  }
  size_t k = lengthOctets(length) - 1;
  out.push_back(static_cast<char>(0x80 | k));
  for (size_t i = k; i-- > 0;) out.push_back(static_cast<char>((length >> (8 * i)) & 0xFF));
}

void putOctetString(std::string& out, std::string_view s) {
  putHeader(out, ber::ClassUniversal | ber::TypePrimitive | ber::TagOctetString, s.size());
  out.append(s);
}

// Shortest two's complement content of a non-negative value.
size_t integerContentSize(uint64_t v) {
  size_t n = 1;
  while (n < 8 && (v >> (8 * n)) != 0) ++n;
  if ((v >> (8 * n - 1)) & 1) ++n;  // a leading 0x00 keeps the top bit clear
  return n;
}

void putInteger(std::string& out, uint8_t tag, uint64_t v) {
  size_t n = integerContentSize(v);
  putHeader(out, ber::ClassUniversal | ber::TypePrimitive | tag, n);
  for (size_t i = n; i-- > 0;)
    out.push_back(i >= 8 ? '\0' : static_cast<char>((v >> (8 * i)) & 0xFF));
}

size_t valueSetContentSize(const std::vector<std::string>& values) {
  size_t n = 0;
  for (const auto& v : values) n += elementSize(v.size());
  return n;
}

size_t attributeContentSize(std::string_view name, const std::vector<std::string>& values) {
  return elementSize(name.size()) + elementSize(valueSetContentSize(values));
}

template <class Attributes>
std::string encodeEntry(uint64_t messageID, std::string_view dn, const Attributes& attributes) {
  size_t listContent = 0;
  for (const auto& a : attributes) {
    if (a) listContent += elementSize(attributeContentSize(a->Name, a->Values));
  }
  size_t opContent = elementSize(dn.size()) + elementSize(listContent);
  size_t msgContent = elementSize(integerContentSize(messageID)) + elementSize(opContent);

  std::string out;
  out.reserve(elementSize(msgContent));
  putHeader(out, ber::ClassUniversal | ber::TypeConstructed | ber::TagSequence, msgContent);
  putInteger(out, ber::TagInteger, messageID);
  putHeader(out, ber::ClassApplication | ber::TypeConstructed | ApplicationSearchResultEntry,
            opContent);
  putOctetString(out, dn);
  putHeader(out, ber::ClassUniversal | ber::TypeConstructed | ber::TagSequence, listContent);
  for (const auto& a : attributes) {
    if (a) encodeSearchAttribute(out, a->Name, a->Values);
  }
  return out;
}

}  // namespace

void encodeSearchAttribute(std::string& out, std::string_view name,
                           const std::vector<std::string>& values) {
  putHeader(out, ber::ClassUniversal | ber::TypeConstructed | ber::TagSequence,
            attributeContentSize(name, values));
  putOctetString(out, name);
  putHeader(out, ber::ClassUniversal | ber::TypeConstructed | ber::TagSet,
            valueSetContentSize(values));
  for (const auto& v : values) putOctetString(out, v);
}

std::string encodeSearchResponse(uint64_t messageID, const Entry& entry) {
  return encodeEntry(messageID, entry.DN, entry.Attributes);
}

std::string encodeSearchResponse(uint64_t messageID, std::string_view dn,
                                 std::span<const EntryAttribute* const> attributes) {
  return encodeEntry(messageID, dn, attributes);
}

ber::PacketPtr encodeSearchDone(uint64_t messageID, uint64_t ldapResultCode) {
  auto packet =
      ber::Encode(ber::ClassUniversal, ber::TypeConstructed, ber::TagSequence, {}, "LDAP Response");
  packet->AppendChild(ber::NewInteger(ber::ClassUniversal, ber::TypePrimitive, ber::TagInteger,
                                      messageID, "Message ID"));
  auto done = ber::Encode(ber::ClassApplication, ber::TypeConstructed, ApplicationSearchResultDone,
                          {}, "Search result done");
  done->AppendChild(ber::NewInteger(ber::ClassUniversal, ber::TypePrimitive, ber::TagEnumerated,
                                    ldapResultCode, "resultCode: "));
  done->AppendChild(ber::NewString(ber::ClassUniversal, ber::TypePrimitive, ber::TagOctetString, "",
                                   "matchedDN: "));
  done->AppendChild(ber::NewString(ber::ClassUniversal, ber::TypePrimitive, ber::TagOctetString, "",
                                   "errorMessage: "));
  packet->AppendChild(done);
  return packet;
}

}  // namespace ldap
