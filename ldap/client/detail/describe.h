#pragma once
// Labels of messages for diagnostic tree printing, made only with debugging on:
// the trees themselves carry none. Labelling a response also expands the paging
// control's value into its inner sequence, so that the dump shows it.
#include <string_view>

#include "ber/packet.h"
#include "ber/print.h"
#include "ldap/debug.h"
#include "ldap/error.h"

namespace ldap {

// Any missing child or value of the wrong kind ends the labelling with code 203
// "ldap: cannot process packet to add descriptions"; labels already written stay.
[[nodiscard]] Status addLDAPDescriptions(ber::Packet& packet, ber::Labels& labels);
[[nodiscard]] Status addRequestDescriptions(ber::Packet& packet, ber::Labels& labels);
[[nodiscard]] Status addDefaultLDAPResponseDescriptions(ber::Packet& packet, ber::Labels& labels);
[[nodiscard]] Status addControlDescriptions(ber::Packet& controls, ber::Labels& labels);

// With the switch on: labels the response and prints its tree. Off: nothing.
[[nodiscard]] Status debugResponse(const debugging& debug, ber::Packet& response);
// The same for a response as received; one whose tree cannot be built is a
// malformed response (code 200).
[[nodiscard]] Status debugResponse(const debugging& debug, std::string_view message);
// With the switch on: labels the request (envelope, operation and its fields,
// the filter, controls) and prints its tree. Off: nothing.
void debugRequest(const debugging& debug, ber::Packet& request);

}  // namespace ldap
