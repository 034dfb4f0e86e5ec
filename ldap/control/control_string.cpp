#include <fmt/format.h>

#include "base/quote.h"
#include "ldap/control/control.h"
#include "ldap/ldap.h"

namespace ldap {

ber::PacketPtr ControlString::Encode() const {
  auto control = ber::Encode(ber::ClassUniversal, ber::TypeConstructed, ber::TagSequence, {}, "Control");
  control->AppendChild(ber::NewString(ber::ClassUniversal, ber::TypePrimitive, ber::TagOctetString,
                                      ControlType,
                                      "Control Type (" + std::string(ControlTypeMap(ControlType)) + ")"));
  if (Criticality) {
    control->AppendChild(
        ber::NewBoolean(ber::ClassUniversal, ber::TypePrimitive, ber::TagBoolean, true, "Criticality"));
  }
  control->AppendChild(ber::NewString(ber::ClassUniversal, ber::TypePrimitive, ber::TagOctetString,
                                      ControlValue, "Control Value"));
  return control;
}

std::string ControlString::String() const {
  return fmt::format("Control Type: {} ({})  Criticality: {}  Control Value: {}", ControlTypeMap(ControlType),
                     base::QuoteForLog(ControlType), Criticality, ControlValue);
}

}  // namespace ldap
