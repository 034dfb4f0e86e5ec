/*
 * Turns the control list of one LDAP message into a RequestControls, refusing the whole list at
 * the first malformed control. Each control is split into type, criticality and value, then either
 * decoded as paging, noted as an unknown critical one, or copied as strings. What is kept is first
 * charged to the request's budget, so a refusal can mean bad syntax or too much memory;
 * handleMessage tells them apart by asking the budget.
 */
#include "ldap/server/detail/request_controls.h"

#include <array>

#include "ldap/ldap.h"

namespace ldap {
namespace {

Error badControl(std::string_view why) {
  return Error::New(LDAPResultProtocolError, "Bad control: " + std::string(why));
}

// What one kept control costs: its object, its control block, its slot, its strings.
constexpr size_t controlCost = sizeof(ControlString) + 2 * sizeof(void*) + sizeof(ControlPtr);

}  // namespace

Result<RequestControls> parseRequestControls(const ber::Element& controls, uint8_t operation,
                                             RequestBudget& budget) {
  if (!controls.Is(ber::ClassContext | ber::TypeConstructed | 0))
    return unexpected(badControl("not a [0] list"));
  // Controls of other operations are still checked in full and can still set UnknownCritical, but
  // they are not stored and cost no budget.
  const bool keep = operation == ApplicationSearchRequest;
  RequestControls out;
  for (const ber::Element element : controls) {
    // Control ::= SEQUENCE { controlType, criticality BOOLEAN DEFAULT FALSE, controlValue OPTIONAL
    // }
    std::array<ber::Element, 3> parts;
    const size_t count = element.Children(parts);
    if (element.Tag() != ber::TagSequence || count == 0 || count > 3)
      return unexpected(badControl("not a sequence of one to three"));
    const std::optional<std::string_view> type = parts[0].String();
    if (!type) return unexpected(badControl("type is not a string"));
    size_t next = 1;
    bool critical = false;
    if (next < count && parts[next].Tag() == ber::TagBoolean) {
      const std::optional<bool> b = parts[next].Bool();
      if (!b) return unexpected(badControl("criticality is not a boolean"));
      critical = *b;
      ++next;
    }
    std::string_view value;
    if (next < count) {
      const std::optional<std::string_view> v = parts[next].String();
      if (!v) return unexpected(badControl("value is not a string"));
      value = *v;
      ++next;
    }
    // Catches parts in the wrong order: for {type, value, criticality} the second part is taken as
    // the value, next stops at 2 and count is 3.
    if (next != count) return unexpected(badControl("parts out of order"));

    if (*type == ControlTypePaging && operation == ApplicationSearchRequest) {
      auto decoded = DecodePagingValue(value);
      if (!decoded) return unexpected(badControl(decoded.error()));
      if (!budget.Spend(controlCost + decoded->Cookie.size()))
        return unexpected(badControl("above the budget for the message's size"));
      auto paging = std::make_shared<ControlPaging>(std::move(*decoded));
      // The first paging control wins, though repeats are still listed in Controls. The pointer is
      // copied here before the next line moves it away.
      if (!out.Paging) out.Paging = paging;
      out.Controls.push_back(std::move(paging));
      continue;
    }
    // A paging control on anything but a search also gets here and counts as not understood.
    bool understood = *type == ControlTypeManageDsaIT;
    if (critical && !understood && out.UnknownCritical.empty()) out.UnknownCritical = *type;
    if (!keep) continue;
    if (!budget.Spend(controlCost) || !budget.SpendString(type->size()) ||
        !budget.SpendString(value.size()))
      return unexpected(badControl("above the budget for the message's size"));
    out.Controls.push_back(
        std::make_shared<ControlString>(std::string(*type), critical, std::string(value)));
  }
  return out;
}


}  // namespace ldap
