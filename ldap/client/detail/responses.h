#pragma once
// Reading the parts of responses, in place from the octets received. Every part
// is checked for its kind; anything else is a malformed response, an Error with
// code 200.
#include <string>

#include "ber/element.h"
#include "ldap/error.h"
#include "ldap/ldap.h"
#include "ldap/records.h"

namespace ldap {

// The Search Result Entry operation element: DN, then attributes with their values.
[[nodiscard]] Result<EntryPtr> decodeSearchResultEntry(const ber::Element& op);
// The Search Result Reference operation element: its first URI.
[[nodiscard]] Result<std::string> decodeSearchResultReference(const ber::Element& op);
// A whole response message's LDAPResult, read as getLDAPResultCode reads a tree:
// an application constructed operation of exactly three parts, a numeric code
// and a textual diagnostic; ResultNetwork with "Invalid packet format" otherwise.
[[nodiscard]] ResultCodeAndMessage resultOf(const ber::Element& message);

}  // namespace ldap
