#pragma once
// LDAP controls (RFC 4511 section 4.1.11): a control of any type kept as strings,
// the paged-results control (RFC 2696), decoding of received controls, and the
// "Controls" element of a message.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"
#include "ber/element.h"
#include "ber/packet.h"
#include "ldap/ldap.h"
#include "ldap/records.h"

namespace ldap {

// A control of any type. Encodes as SEQUENCE { type, [criticality], value }: the
// BOOLEAN is written only when Criticality is true, the value always (empty or not).
class ControlString : public Control {
 public:
  ControlString() = default;
  ControlString(std::string controlType, bool criticality, std::string controlValue)
      : ControlType(std::move(controlType)),
        Criticality(criticality),
        ControlValue(std::move(controlValue)) {}

  std::string ControlType;   // object identifier in dotted form
  bool Criticality = false;
  std::string ControlValue;  // the value's octets

  [[nodiscard]] ber::PacketPtr Encode() const override;
  [[nodiscard]] std::string GetControlType() const override { return ControlType; }
  // Control Type: <ControlTypeMap name> ("<type>")  Criticality: <bool>  Control Value: <value>
  [[nodiscard]] std::string String() const override;
};

// The paged-results control, type ControlTypePaging. Its value is the encoding of
// SEQUENCE { INTEGER size, OCTET STRING cookie }; no criticality is ever written.
class ControlPaging : public Control {
 public:
  ControlPaging() = default;
  explicit ControlPaging(uint32_t pagingSize, ber::Octets cookie = {})
      : PagingSize(pagingSize), Cookie(std::move(cookie)) {}

  uint32_t PagingSize = 0;  // page size asked for, or the server's estimate
  ber::Octets Cookie;       // opaque; empty on the first request

  void SetCookie(ber::Octets cookie) { Cookie = std::move(cookie); }

  [[nodiscard]] ber::PacketPtr Encode() const override;
  [[nodiscard]] std::string GetControlType() const override { return std::string(ControlTypePaging); }
  // Control Type: Paging ("1.2.840.113556.1.4.319")  Criticality: false  PagingSize: <n>  Cookie: "<cookie>"
  [[nodiscard]] std::string String() const override;
};

// RFC 2696: a paging control's value, realSearchControlValue ::= SEQUENCE {
// size INTEGER (0..maxInt), cookie OCTET STRING }. The one reading for server and
// client: anything else, a negative size or one above maxInt included, fails with
// the reason ("paging value does not decode", "paging value is not a sequence of
// two", "paging size or cookie of the wrong kind").
[[nodiscard]] base::Expected<ControlPaging, std::string_view> DecodePagingValue(std::string_view value);

// Reads one received control element, Control ::= SEQUENCE { controlType,
// criticality BOOLEAN DEFAULT FALSE, controlValue OCTET STRING OPTIONAL }. The
// paging type gives a ControlPaging, or fails when its parts are not of the
// expected kinds or DecodePagingValue refuses its value; every other type gives
// a ControlString, one whose parts are not of the expected kinds with whatever
// type and criticality could be read and an empty value.
[[nodiscard]] base::Expected<ControlPtr, std::string_view> DecodeControl(const ber::Element& element);

// Each child of a response's Controls element, read by DecodeControl; fails with
// the first failure.
[[nodiscard]] base::Expected<std::vector<ControlPtr>, std::string_view> DecodeControls(
    const ber::Element& controls);

// The first control whose GetControlType() equals controlType exactly, or nullptr.
[[nodiscard]] ControlPtr FindControl(const std::vector<ControlPtr>& controls,
                                     std::string_view controlType);

// The "Controls" element of a message, [0] holding Encode() of each control in order.
[[nodiscard]] ber::PacketPtr encodeControls(const std::vector<ControlPtr>& controls);

}  // namespace ldap
