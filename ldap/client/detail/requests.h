#pragma once
// The request messages that the client sends, built bottom-up with the BER
// constructors. Each returns a complete element ready for Bytes().
#include <cstdint>
#include <string>
#include <string_view>

#include "ber/packet.h"
#include "ldap/error.h"
#include "ldap/records.h"

namespace ldap {

// The LDAPMessage envelope holding only the message ID; the caller appends the
// operation (and, for a search with controls, the controls).
[[nodiscard]] ber::PacketPtr newRequestEnvelope(uint64_t messageID);

// Simple bind, version 3; the password's octets go out unchanged.
[[nodiscard]] ber::PacketPtr encodeBindRequest(std::string_view username, std::string_view password);
[[nodiscard]] ber::PacketPtr encodeUnbindRequest();
// The Search Request operation; fails only when the filter does not compile (code 201).
// Negative numeric fields go out as their 64-bit two's complement read unsigned.
[[nodiscard]] Result<ber::PacketPtr> encodeSearchRequest(const SearchRequest& request);
// The same two messages whole, written straight into one buffer: the octets of
// the element trees above in their envelope (with the search's controls),
// without a node per element. `filter` is the search's compiled filter.
[[nodiscard]] std::string encodeBindMessage(uint64_t messageID, std::string_view username,
                                            std::string_view password);
[[nodiscard]] std::string encodeSearchMessage(uint64_t messageID, const SearchRequest& request,
                                              const SearchFilter& filter);
// RFC 4511 4.10: entry DN, then the attribute value assertion.
[[nodiscard]] ber::PacketPtr encodeCompareRequest(const CompareRequest& request);
// The whole StartTLS extended request message (RFC 4511 section 4.14).
[[nodiscard]] ber::PacketPtr encodeStartTLSRequest(uint64_t messageID);

inline constexpr std::string_view StartTLSOID = "1.3.6.1.4.1.1466.20037";

}  // namespace ldap
