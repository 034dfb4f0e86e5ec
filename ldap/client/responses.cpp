/*
 * Turns received BER elements into search entries, referral strings and result codes. The two
 * search decoders take the operation element and give up with invalidPacket() at the first part
 * that is absent or not a string, so a half-read entry is not handed back. resultOf instead takes
 * the whole message, steps down to the operation itself, and reports a malformed one as a plain
 * ResultNetwork result rather than through an error type.
 */
#include "ldap/client/detail/responses.h"

#include <array>

#include "ldap/client/detail/conn_state.h"

namespace ldap {

namespace {

// The first two children of an element; false when it has fewer.
bool firstTwo(const ber::Element& e, std::array<ber::Element, 2>& parts) { return e.Children(parts) >= 2; }

}  // namespace

Result<EntryPtr> decodeSearchResultEntry(const ber::Element& op) {
  std::array<ber::Element, 2> parts;
  if (!firstTwo(op, parts)) return unexpected(invalidPacket());
  auto name = parts[0].String();
  if (!name) return unexpected(invalidPacket());
  const ber::Element attributes = parts[1];
  auto entry = std::make_shared<Entry>();
  // The DN, names and values are copied into strings the entry owns, because readSearchResponses
  // drops each response buffer after decoding it.
  entry->DN = std::string(*name);
  entry->Attributes.reserve(attributes.ChildCount());
  for (const ber::Element attribute : attributes) {
    std::array<ber::Element, 2> typeAndValues;
    if (!firstTwo(attribute, typeAndValues)) return unexpected(invalidPacket());
    auto type = typeAndValues[0].String();
    if (!type) return unexpected(invalidPacket());
    const ber::Element values = typeAndValues[1];
    auto decoded = std::make_shared<EntryAttribute>();
    decoded->Name = std::string(*type);
    decoded->Values.reserve(values.ChildCount());
    for (const ber::Element value : values) {
      auto text = value.String();
      if (!text) return unexpected(invalidPacket());
      decoded->Values.emplace_back(*text);
    }
    entry->Attributes.push_back(std::move(decoded));
  }
  return entry;
}

Result<std::string> decodeSearchResultReference(const ber::Element& op) {
  std::array<ber::Element, 1> uri;
  // Just the first URI is read; a reference without one is rejected.
  if (op.Children(uri) == 0) return unexpected(invalidPacket());
  auto text = uri[0].String();
  if (!text) return unexpected(invalidPacket());
  return std::string(*text);
}

ResultCodeAndMessage resultOf(const ber::Element& message) {
  const ResultCodeAndMessage invalid{ResultNetwork, "Invalid packet format"};
  std::array<ber::Element, 2> parts;
  if (!firstTwo(message, parts)) return invalid;
  const ber::Element op = parts[1];
  std::array<ber::Element, 3> result;
  // The three parts are the code, the matched DN and the message; the DN at index 1 is not looked
  // at.
  if (op.ClassType() != ber::ClassApplication || !op.Constructed() || op.Children(result) != 3)
    return invalid;
  auto code = result[0].Uint();
  auto text = result[2].String();
  if (!code || !text) return invalid;
  return {ResultCodeOctet(*code), std::string(*text)};
}

}  // namespace ldap
