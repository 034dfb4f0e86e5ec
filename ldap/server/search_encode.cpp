/*
 * Encodes search result entries as complete LDAP messages, appended to a caller's buffer or
 * returned as a new string. The public overloads, for a whole entry or for a DN with chosen
 * attributes, share appendEntry, which first adds up the nested lengths and then writes in one
 * pass. The size helpers and the writing code must therefore describe the same layout, or the
 * lengths in the headers would be wrong.
 */
#include "ldap/server/detail/search_encode.h"

#include "ber/writer.h"
#include "ldap/ldap.h"

namespace ldap {
namespace {

constexpr uint8_t octetString = ber::ClassUniversal | ber::TypePrimitive | ber::TagOctetString;
constexpr uint8_t sequence = ber::ClassUniversal | ber::TypeConstructed | ber::TagSequence;

// Content of the SET only, without its header; no values gives 0, and the empty SET is still
// written.
size_t valueSetContentSize(const std::vector<std::string>& values) {
  size_t n = 0;
  for (const auto& v : values) n += ber::ElementSize(v.size());
  return n;
}

// For "cn" with values "a" and "bc", the values take 3 + 4 = 7, their SET 9 and the name 4, so the
// content is 13 and the whole attribute 15 octets.
size_t attributeContentSize(std::string_view name, const std::vector<std::string>& values) {
  return ber::ElementSize(name.size()) + ber::ElementSize(valueSetContentSize(values));
}

// Attributes may be any range of pointer-like items to something with Name and Values, which lets
// owned attributes and a span of raw pointers share this code.
template <class Attributes>
void appendEntry(std::string& out, uint64_t messageID, std::string_view dn,
                 const Attributes& attributes) {
  size_t listContent = 0;
  for (const auto& a : attributes) {
    // Null attributes are left out here and in the writing loop alike; the two tests must agree.
    if (a) listContent += ber::ElementSize(attributeContentSize(a->Name, a->Values));
  }
  size_t opContent = ber::ElementSize(dn.size()) + ber::ElementSize(listContent);
  size_t msgContent =
      ber::ElementSize(ber::IntegerContentSize(messageID)) + ber::ElementSize(opContent);

  // Sized for the whole message on top of what out already holds, so earlier messages stay in
  // front.
  out.reserve(out.size() + ber::ElementSize(msgContent));
  ber::AppendHeader(out, sequence, msgContent);
  ber::AppendInteger(out, ber::ClassUniversal | ber::TypePrimitive | ber::TagInteger, messageID);
  ber::AppendHeader(
      out, ber::ClassApplication | ber::TypeConstructed | ApplicationSearchResultEntry, opContent);
  ber::AppendOctetString(out, octetString, dn);
  ber::AppendHeader(out, sequence, listContent);
  for (const auto& a : attributes) {
    if (a) encodeSearchAttribute(out, a->Name, a->Values);
  }
}

}  // namespace

// Writes a SEQUENCE of the name and a SET of the values, in the order given. appendEntry relies on
// it producing exactly the size counted beforehand.
void encodeSearchAttribute(std::string& out, std::string_view name,
                           const std::vector<std::string>& values) {
  ber::AppendHeader(out, sequence, attributeContentSize(name, values));
  ber::AppendOctetString(out, octetString, name);
  ber::AppendHeader(out, ber::ClassUniversal | ber::TypeConstructed | ber::TagSet,
                    valueSetContentSize(values));
  for (const auto& v : values) ber::AppendOctetString(out, octetString, v);
}

void appendSearchResponse(std::string& out, uint64_t messageID, const Entry& entry) {
  appendEntry(out, messageID, entry.DN, entry.Attributes);
}

// Takes only pointers, so choosing attributes copies no values; they must stay valid during the
// call.
void appendSearchResponse(std::string& out, uint64_t messageID, std::string_view dn,
                          std::span<const EntryAttribute* const> attributes) {
  appendEntry(out, messageID, dn, attributes);
}

std::string encodeSearchResponse(uint64_t messageID, const Entry& entry) {
  std::string out;
  appendSearchResponse(out, messageID, entry);
  return out;
}

std::string encodeSearchResponse(uint64_t messageID, std::string_view dn,
                                 std::span<const EntryAttribute* const> attributes) {
  std::string out;
  appendSearchResponse(out, messageID, dn, attributes);
  return out;
}

}  // namespace ldap
