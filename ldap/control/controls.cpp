/*
 * Finds a control by type and packs a list into a message's controls element, passing over null
 * pointers in both.
 */
#include "ldap/control/control.h"

namespace ldap {

ControlPtr FindControl(const std::vector<ControlPtr>& controls, std::string_view controlType) {
  for (const auto& control : controls) {
    if (control && control->GetControlType() == controlType) return control;
  }
  return nullptr;
}

ber::PacketPtr encodeControls(const std::vector<ControlPtr>& controls) {
  // An empty list gives an empty element; the search code tests for that beforehand and appends
  // none.
  auto element = ber::Encode(ber::ClassContext, ber::TypeConstructed, 0, {});
  for (const auto& control : controls) {
    if (control) element->AppendChild(control->Encode());
  }
  return element;
}

}  // namespace ldap
