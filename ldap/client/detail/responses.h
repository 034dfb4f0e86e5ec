#pragma once
// Reading the parts of search responses. Every part is checked for its kind;
// anything else is a malformed response, an Error with code 200.
#include <string>

#include "ber/packet.h"
#include "ldap/error.h"
#include "ldap/records.h"

namespace ldap {

// The Search Result Entry operation element: DN, then attributes with their values.
[[nodiscard]] Result<EntryPtr> decodeSearchResultEntry(const ber::Packet& op);
// The Search Result Reference operation element: its first URI.
[[nodiscard]] Result<std::string> decodeSearchResultReference(const ber::Packet& op);

}  // namespace ldap
