/*
 * Decodes received controls in three layers: the list, one control, and the value of a paging
 * control. Paging is strict, and one bad paging control fails the whole list, whereas other types
 * fall back to a ControlString holding what could be read.
 */
#include <array>
#include <memory>
#include <string>

#include "ldap/control/control.h"
#include "ldap/ldap.h"

namespace ldap {

base::Expected<ControlPaging, std::string_view> DecodePagingValue(std::string_view value) {
  auto sequence = ber::ReadElement(value);
  if (!sequence) return base::unexpected(std::string_view("paging value does not decode"));
  std::array<ber::Element, 2> parts;
  if (sequence->Tag() != ber::TagSequence || sequence->Children(parts) != 2)
    return base::unexpected(std::string_view("paging value is not a sequence of two"));
  const std::optional<int64_t> size = parts[0].Int();
  const std::optional<std::string_view> cookie = parts[1].String();
  // The range is checked before the cast to unsigned, so the cast cannot change the number: 0 and
  // 2147483647 pass, while -1 and 2147483648 are refused.
  if (!parts[0].Is(ber::ClassUniversal | ber::TypePrimitive | ber::TagInteger) || !size || *size < 0 ||
      *size > INT32_MAX || !cookie)
    return base::unexpected(std::string_view("paging size or cookie of the wrong kind"));
  return ControlPaging(static_cast<uint32_t>(*size), ber::Octets(cookie->begin(), cookie->end()));
}

base::Expected<ControlPtr, std::string_view> DecodeControl(const ber::Element& element) {
  std::array<ber::Element, 3> parts;
  const size_t count = element.Children(parts);
  const std::optional<std::string_view> type = parts[0].String();
  if (!type) return std::make_shared<ControlString>();
  const bool paging = *type == ControlTypePaging;
  // Shared exit for a control whose type was read but whose other parts do not fit: an error for
  // paging, an empty value for the rest.
  auto malformed = [&](bool criticality) -> base::Expected<ControlPtr, std::string_view> {
    if (paging) return base::unexpected(std::string_view("paging control of the wrong shape"));
    return std::make_shared<ControlString>(std::string(*type), criticality, std::string());
  };

  bool criticality = false;
  // With two parts the second may be the value or the criticality; it counts as the value unless
  // it reads as a BOOLEAN.
  const ber::Element* value = count >= 2 ? &parts[1] : nullptr;
  if (count == 3) {
    const std::optional<bool> flag = parts[1].Bool();
    if (!flag) return malformed(false);
    criticality = *flag;
    value = &parts[2];
  } else if (value != nullptr && value->Bool()) {
    // RFC 4511 allows a criticality without a value; there is no value to read then.
    return malformed(*value->Bool());
  }
  // A control with a type alone leaves value null and so ends in malformed too.
  const std::optional<std::string_view> octets = value != nullptr ? value->String() : std::nullopt;
  if (!octets) return malformed(criticality);
  if (!paging) return std::make_shared<ControlString>(std::string(*type), criticality, std::string(*octets));
  auto decoded = DecodePagingValue(*octets);
  if (!decoded) return base::unexpected(decoded.error());
  return std::make_shared<ControlPaging>(std::move(*decoded));
}

base::Expected<std::vector<ControlPtr>, std::string_view> DecodeControls(const ber::Element& controls) {
  std::vector<ControlPtr> out;
  for (const ber::Element element : controls) {
    auto control = DecodeControl(element);
    // Controls decoded before the failure are discarded with the list.
    if (!control) return base::unexpected(control.error());
    out.push_back(std::move(*control));
  }
  return out;
}

}  // namespace ldap
