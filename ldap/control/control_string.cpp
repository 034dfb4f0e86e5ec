/*
 * Turns a generic control into its message element and into a log line.
 */
#include <fmt/format.h>

#include "base/quote.h"
#include "ldap/control/control.h"
#include "ldap/ldap.h"

namespace ldap {

ber::PacketPtr ControlString::Encode() const {
  auto control = ber::Encode(ber::ClassUniversal, ber::TypeConstructed, ber::TagSequence, {});
  control->AppendChild(ber::NewString(ber::ClassUniversal, ber::TypePrimitive, ber::TagOctetString,
                                      ControlType));
  // False is the default in the protocol, so it is left out. The sequence then has two children
  // and DecodeControl takes the second as the value; with true it has three.
  if (Criticality) {
    control->AppendChild(
        ber::NewBoolean(ber::ClassUniversal, ber::TypePrimitive, ber::TagBoolean, true));
  }
  control->AppendChild(ber::NewString(ber::ClassUniversal, ber::TypePrimitive, ber::TagOctetString,
                                      ControlValue));
  return control;
}

std::string ControlString::String() const {
  return fmt::format("Control Type: {} ({})  Criticality: {}  Control Value: {}", ControlTypeMap(ControlType),
                     base::QuoteForLog(ControlType), Criticality, ControlValue);
}

}  // namespace ldap
