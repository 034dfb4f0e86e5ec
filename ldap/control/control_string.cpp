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
  std::string out = "Control Type: ";
  out += ControlTypeMap(ControlType);
  out += " (";
  base::AppendQuoted(out, ControlType);
  out += ")  Criticality: ";
  out += Criticality ? "true" : "false";
  out += "  Control Value: ";
  out += ControlValue;
  return out;
}

}  // namespace ldap
