#pragma once
// The controls of a request message (RFC 4511 4.1.11) as the server reads them.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ber/element.h"
#include "ber/packet.h"
#include "ldap/control/control.h"
#include "ldap/error.h"
#include "ldap/server/detail/request_budget.h"

namespace ldap {

inline constexpr std::string_view ControlTypeManageDsaIT = "2.16.840.1.113730.3.4.2";

struct RequestControls {
  // In message order: a ControlPaging for paged results, a ControlString for the
  // rest. Only a search's are kept: no other operation passes them on.
  std::vector<ControlPtr> Controls;
  std::shared_ptr<ControlPaging> Paging;  // also in Controls; null when absent
  // The type of the first critical control the server does not honour for this
  // operation ("" when none): the request is then answered with 12.
  std::string UnknownCritical;
};

// Reads the [0] Controls element of a message whose operation has tag `operation`.
// Paged results are understood on searches and ManageDsaIT (which changes nothing
// here) everywhere. An Error (code 2) when the element is not a list of
// well-formed controls or a paging value is not SEQUENCE { size, cookie }; the
// same when the controls kept exceed the budget (which then says so).
[[nodiscard]] Result<RequestControls> parseRequestControls(const ber::Element& controls,
                                                           uint8_t operation, RequestBudget& budget);

}  // namespace ldap
