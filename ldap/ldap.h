/*
 * Names the numbers LDAP uses for operations, results, filter choices, substring parts, search
 * scopes and alias handling, and declares lookups from those numbers to texts. The values are
 * fixed by the protocol, so changing one breaks the exchange with other LDAP software. The groups
 * overlap: 0 is a bind request, a success, an And or an initial substring, so a number means
 * something only together with the field it came from.
 */
#pragma once
// LDAP code tables (RFC 4511) with their display texts. Read-only after start;
// a missing key reads as "".
#include <cstdint>
#include <string>
#include <string_view>

#include "ber/packet.h"

namespace ldap {

// Bare tag numbers, without the class and constructed bits of the BER identifier octet: a search
// request, 3, is sent as 0x63 (0x40 + 0x20 + 3).
inline constexpr uint8_t ApplicationBindRequest = 0;
inline constexpr uint8_t ApplicationBindResponse = 1;
inline constexpr uint8_t ApplicationUnbindRequest = 2;
inline constexpr uint8_t ApplicationSearchRequest = 3;
inline constexpr uint8_t ApplicationSearchResultEntry = 4;
inline constexpr uint8_t ApplicationSearchResultDone = 5;
inline constexpr uint8_t ApplicationModifyRequest = 6;
inline constexpr uint8_t ApplicationModifyResponse = 7;
inline constexpr uint8_t ApplicationAddRequest = 8;
inline constexpr uint8_t ApplicationAddResponse = 9;
inline constexpr uint8_t ApplicationDelRequest = 10;
inline constexpr uint8_t ApplicationDelResponse = 11;
inline constexpr uint8_t ApplicationModifyDNRequest = 12;
inline constexpr uint8_t ApplicationModifyDNResponse = 13;
inline constexpr uint8_t ApplicationCompareRequest = 14;
inline constexpr uint8_t ApplicationCompareResponse = 15;
inline constexpr uint8_t ApplicationAbandonRequest = 16;
inline constexpr uint8_t ApplicationSearchResultReference = 19;
inline constexpr uint8_t ApplicationExtendedRequest = 23;
inline constexpr uint8_t ApplicationExtendedResponse = 24;

inline constexpr uint64_t LDAPResultSuccess = 0;
inline constexpr uint64_t LDAPResultOperationsError = 1;
inline constexpr uint64_t LDAPResultProtocolError = 2;
inline constexpr uint64_t LDAPResultTimeLimitExceeded = 3;
inline constexpr uint64_t LDAPResultSizeLimitExceeded = 4;
// The two compare codes are answers, not failures, so a test for non-zero alone would take a
// completed compare for an error.
inline constexpr uint64_t LDAPResultCompareFalse = 5;
inline constexpr uint64_t LDAPResultCompareTrue = 6;
inline constexpr uint64_t LDAPResultAdminLimitExceeded = 11;
inline constexpr uint64_t LDAPResultUnavailableCriticalExtension = 12;
inline constexpr uint64_t LDAPResultConfidentialityRequired = 13;
inline constexpr uint64_t LDAPResultNoSuchObject = 32;
inline constexpr uint64_t LDAPResultInappropriateAuthentication = 48;
inline constexpr uint64_t LDAPResultInvalidCredentials = 49;
inline constexpr uint64_t LDAPResultInsufficientAccessRights = 50;
inline constexpr uint64_t LDAPResultBusy = 51;
inline constexpr uint64_t LDAPResultUnavailable = 52;
inline constexpr uint64_t LDAPResultUnwillingToPerform = 53;
inline constexpr uint64_t LDAPResultOther = 80;

// Context-specific tag numbers, again without class and form bits: an And is sent as 0xa0, an
// equality match as 0xa3.
inline constexpr uint8_t FilterAnd = 0;
inline constexpr uint8_t FilterOr = 1;
inline constexpr uint8_t FilterNot = 2;
inline constexpr uint8_t FilterEqualityMatch = 3;
inline constexpr uint8_t FilterSubstrings = 4;
inline constexpr uint8_t FilterGreaterOrEqual = 5;
inline constexpr uint8_t FilterLessOrEqual = 6;
inline constexpr uint8_t FilterPresent = 7;
inline constexpr uint8_t FilterApproxMatch = 8;
inline constexpr uint8_t FilterExtensibleMatch = 9;

// These tag the components inside a Substrings element. They repeat the values of And, Or and Not,
// so FilterMap would be the wrong lookup for them.
inline constexpr uint8_t FilterSubstringsInitial = 0;
inline constexpr uint8_t FilterSubstringsAny = 1;
inline constexpr uint8_t FilterSubstringsFinal = 2;

inline constexpr int ScopeBaseObject = 0;
// The entries directly below the base, without the base itself; the whole subtree does include it.
inline constexpr int ScopeSingleLevel = 1;
inline constexpr int ScopeWholeSubtree = 2;

inline constexpr int NeverDerefAliases = 0;
// Aliases below the base are followed but not the base itself; DerefFindingBaseObj is the reverse,
// and DerefAlways does both.
inline constexpr int DerefInSearching = 1;
inline constexpr int DerefFindingBaseObj = 2;
inline constexpr int DerefAlways = 3;

// The simple paged results control (RFC 2696), identified by its OID as dotted text.
inline constexpr std::string_view ControlTypePaging = "1.2.840.113556.1.4.319";

std::string_view ApplicationMap(uint8_t tag);
std::string_view LDAPResultCodeMap(uint64_t code);
std::string_view FilterMap(uint8_t tag);
std::string_view ScopeMap(int scope);
std::string_view DerefMap(int deref);
std::string_view ControlTypeMap(std::string_view controlType);

// Result code and diagnostic message of a response message; code 200 with
// "Invalid packet format" when it is not a result of the expected shape.
struct ResultCodeAndMessage {
  // The default equals LDAPResultSuccess, so an untouched value reads as success.
  uint64_t Code = 0;
  std::string Description;
};
// The 200 given for a bad shape lies outside the LDAPResult values above, so it cannot be mistaken
// for one of them.
[[nodiscard]] ResultCodeAndMessage getLDAPResultCode(const ber::Packet& packet);

}  // namespace ldap
