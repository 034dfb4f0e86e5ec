#pragma once
// Labels of received messages for diagnostic tree printing. The reader labels
// every message; labelling also expands the paging control's value into its
// inner sequence, the shape in which the operations read it.
#include <string_view>

#include "ber/packet.h"
#include "ldap/debug.h"
#include "ldap/error.h"

namespace ldap {

// Any missing child or value of the wrong kind ends the labelling with code 203
// "ldap: cannot process packet to add descriptions"; labels already written stay.
[[nodiscard]] Status addLDAPDescriptions(ber::Packet& packet);
[[nodiscard]] Status addRequestDescriptions(ber::Packet& packet);
[[nodiscard]] Status addDefaultLDAPResponseDescriptions(ber::Packet& packet);
[[nodiscard]] Status addControlDescriptions(ber::Packet& controls);

// With the switch on: labels the response and prints its tree. Off: nothing.
[[nodiscard]] Status debugResponse(const debugging& debug, ber::Packet& response);
// The same for a response as received; one whose tree cannot be built is a
// malformed response (code 200).
[[nodiscard]] Status debugResponse(const debugging& debug, std::string_view message);

}  // namespace ldap
