/*
 * Builds the wire form and the log line of the paged-results control. Encoding nests one structure
 * in another: the outer sequence holds the type and an octet string, and the content of that
 * string is itself an encoded sequence of page size and cookie. DecodePagingValue reads the same
 * inner layout back.
 */
#include <string>

#include <fmt/format.h>

#include "base/quote.h"
#include "ldap/control/control.h"
#include "ldap/ldap.h"

namespace ldap {

ber::PacketPtr ControlPaging::Encode() const {
  auto control = ber::Encode(ber::ClassUniversal, ber::TypeConstructed, ber::TagSequence, {});
  control->AppendChild(ber::NewString(ber::ClassUniversal, ber::TypePrimitive, ber::TagOctetString,
                                      ControlTypePaging));

  // RFC 2696: the value is the encoding of realSearchControlValue.
  auto value = ber::Encode(ber::ClassUniversal, ber::TypePrimitive, ber::TagOctetString, {});
  auto sequence = ber::Encode(ber::ClassUniversal, ber::TypeConstructed, ber::TagSequence, {});
  sequence->AppendChild(
      ber::NewInteger(ber::ClassUniversal, ber::TypePrimitive, ber::TagInteger, PagingSize));
  auto cookie = ber::Encode(ber::ClassUniversal, ber::TypePrimitive, ber::TagOctetString, {});
  // The cookie's octets are copied unchanged. An empty cookie still gives an element, because the
  // inner sequence must have exactly two parts.
  cookie->Data.assign(Cookie.begin(), Cookie.end());
  cookie->Value = Cookie;
  sequence->AppendChild(cookie);
  value->AppendChild(sequence);
  control->AppendChild(value);
  return control;
}

std::string ControlPaging::String() const {
  const std::string_view cookie(reinterpret_cast<const char*>(Cookie.data()), Cookie.size());
  return fmt::format("Control Type: {} ({})  Criticality: false  PagingSize: {}  Cookie: {}",
                     ControlTypeMap(ControlTypePaging), base::QuoteForLog(ControlTypePaging), PagingSize,
                     base::QuoteForLog(cookie));
}

}  // namespace ldap
