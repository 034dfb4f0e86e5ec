/*
 * Turns LDAP numbers into display text and reads the outcome out of a decoded response. The text
 * functions are plain switches or comparisons without shared state, so calls need no order or
 * locking. getLDAPResultCode checks the shape of a packet step by step and gives the same invalid
 * result for whichever check fails, so its caller handles one return type and no separate error
 * path.
 */
#include "ldap/ldap.h"

#include "ldap/error.h"

namespace ldap {

// The returned views point at string literals, so they stay valid for the life of the program and
// need no copying. The tag alone is looked at: the caller must know that it belongs to the
// application class, since FilterMap gives other texts for the same numbers.
std::string_view ApplicationMap(uint8_t tag) {
  switch (tag) {
    case ApplicationBindRequest: return "Bind Request";
    case ApplicationBindResponse: return "Bind Response";
    case ApplicationUnbindRequest: return "Unbind Request";
    case ApplicationSearchRequest: return "Search Request";
    case ApplicationSearchResultEntry: return "Search Result Entry";
    case ApplicationSearchResultDone: return "Search Result Done";
    case ApplicationModifyRequest: return "Modify Request";
    case ApplicationModifyResponse: return "Modify Response";
    case ApplicationAddRequest: return "Add Request";
    case ApplicationAddResponse: return "Add Response";
    case ApplicationDelRequest: return "Del Request";
    case ApplicationDelResponse: return "Del Response";
    case ApplicationModifyDNRequest: return "Modify DN Request";
    case ApplicationModifyDNResponse: return "Modify DN Response";
    case ApplicationCompareRequest: return "Compare Request";
    case ApplicationCompareResponse: return "Compare Response";
    case ApplicationAbandonRequest: return "Abandon Request";
    case ApplicationSearchResultReference: return "Search Result Reference";
    case ApplicationExtendedRequest: return "Extended Request";
    case ApplicationExtendedResponse: return "Extended Response";
    default: return "";
  }
}

// RFC 4511 4.1.9 result codes with their display texts.
std::string_view LDAPResultCodeMap(uint64_t code) {
  // The codes have gaps: 9, 15 and 35, for example, have no case and give empty text. The same
  // holds for 200, which getLDAPResultCode returns for an invalid packet, so its Description is
  // the text to show there.
  switch (code) {
    case 0: return "Success";
    case 1: return "Operations Error";
    case 2: return "Protocol Error";
    case 3: return "Time Limit Exceeded";
    case 4: return "Size Limit Exceeded";
    case 5: return "Compare False";
    case 6: return "Compare True";
    case 7: return "Auth Method Not Supported";
    case 8: return "Strong Auth Required";
    case 10: return "Referral";
    case 11: return "Admin Limit Exceeded";
    case 12: return "Unavailable Critical Extension";
    case 13: return "Confidentiality Required";
    case 14: return "Sasl Bind In Progress";
    case 16: return "No Such Attribute";
    case 17: return "Undefined Attribute Type";
    case 18: return "Inappropriate Matching";
    case 19: return "Constraint Violation";
    case 20: return "Attribute Or Value Exists";
    case 21: return "Invalid Attribute Syntax";
    case 32: return "No Such Object";
    case 33: return "Alias Problem";
    case 34: return "Invalid DN Syntax";
    case 36: return "Alias Dereferencing Problem";
    case 48: return "Inappropriate Authentication";
    case 49: return "Invalid Credentials";
    case 50: return "Insufficient Access Rights";
    case 51: return "Busy";
    case 52: return "Unavailable";
    case 53: return "Unwilling To Perform";
    case 54: return "Loop Detect";
    case 64: return "Naming Violation";
    case 65: return "Object Class Violation";
    case 66: return "Not Allowed On Non Leaf";
    case 67: return "Not Allowed On RDN";
    case 68: return "Entry Already Exists";
    case 69: return "Object Class Mods Prohibited";
    case 71: return "Affects Multiple DSAs";
    case 80: return "Other";
    default: return "";
  }
}

// Extensible Match has a text here although the filter compiler does not support it, so a received
// filter of that kind can still be named.
std::string_view FilterMap(uint8_t tag) {
  switch (tag) {
    case FilterAnd: return "And";
    case FilterOr: return "Or";
    case FilterNot: return "Not";
    case FilterEqualityMatch: return "Equality Match";
    case FilterSubstrings: return "Substrings";
    case FilterGreaterOrEqual: return "Greater Or Equal";
    case FilterLessOrEqual: return "Less Or Equal";
    case FilterPresent: return "Present";
    case FilterApproxMatch: return "Approx Match";
    case FilterExtensibleMatch: return "Extensible Match";
    default: return "";
  }
}

// The parameter is a signed int, so a negative or too large scope from a request ends in the
// default case.
std::string_view ScopeMap(int scope) {
  switch (scope) {
    case ScopeBaseObject: return "Base Object";
    case ScopeSingleLevel: return "Single Level";
    case ScopeWholeSubtree: return "Whole Subtree";
    default: return "";
  }
}

std::string_view DerefMap(int deref) {
  switch (deref) {
    case NeverDerefAliases: return "NeverDerefAliases";
    case DerefInSearching: return "DerefInSearching";
    case DerefFindingBaseObj: return "DerefFindingBaseObj";
    case DerefAlways: return "DerefAlways";
    default: return "";
  }
}

// The identifier is compared octet for octet as dotted text; the paging control is the one type
// with a name here.
std::string_view ControlTypeMap(std::string_view controlType) {
  return controlType == ControlTypePaging ? std::string_view("Paging") : std::string_view();
}

// Expects the whole message, with the operation as its second child. The operation must hold
// result code, matched DN and diagnostic message, in that order. Its tag is not compared, so a
// Bind Response and a Search Result Done are read alike, and a caller that expects one kind must
// check the tag itself.
ResultCodeAndMessage getLDAPResultCode(const ber::Packet& packet) {
  const ResultCodeAndMessage invalid{ResultNetwork, "Invalid packet format"};
  // The size test comes first because it makes the index 1 valid; the null test then makes the
  // dereference below valid.
  if (packet.Children.size() < 2 || !packet.Children[1]) return invalid;
  const ber::Packet& op = *packet.Children[1];
  // The count is exact: an operation with two or four children gives the invalid result, and past
  // this line the indexes 0 to 2 exist.
  if (op.ClassType != ber::ClassApplication || op.TagType != ber::TypeConstructed || op.Children.size() != 3) {
    return invalid;
  }
  // The result code must be an integer and the diagnostic message a string.
  const uint64_t* code = op.Children[0] ? ber::AsUint(*op.Children[0]) : nullptr;
  // Child 1, the matched DN, is skipped without a check; a wrong type there does not make the
  // packet invalid.
  const std::string* message = op.Children[2] ? ber::AsString(*op.Children[2]) : nullptr;
  if (!code || !message) return invalid;
  // The code passes through ResultCodeOctet first, so Code is that function's result rather than
  // the decoded integer itself.
  return {ResultCodeOctet(*code), *message};
}

}  // namespace ldap
