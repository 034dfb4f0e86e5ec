#include "ldap/server/detail/request_controls.h"

#include "ber/read.h"
#include "ldap/ldap.h"

namespace ldap {
namespace {

Error badControl(std::string_view why) {
  return Error::New(LDAPResultProtocolError, "Bad control: " + std::string(why));
}

// RFC 2696: realSearchControlValue ::= SEQUENCE { size INTEGER (0..maxInt), cookie OCTET STRING }
Result<std::shared_ptr<ControlPaging>> readPaging(const std::string& value) {
  auto decoded = ber::DecodePacket(value);
  if (!decoded) return unexpected(badControl("paging value does not decode"));
  const ber::Packet& seq = **decoded;
  if (seq.Tag != ber::TagSequence || seq.Children.size() != 2)
    return unexpected(badControl("paging value is not a sequence of two"));
  const ber::Packet& size = *seq.Children[0];
  const uint64_t* n = ber::AsUint(size);
  const std::string* cookie = ber::AsString(*seq.Children[1]);
  bool negative = !size.Data.empty() && (static_cast<uint8_t>(size.Data[0]) & 0x80);
  if (n == nullptr || size.Tag != ber::TagInteger || negative || *n > INT32_MAX ||
      cookie == nullptr)
    return unexpected(badControl("paging size or cookie of the wrong kind"));
  return std::make_shared<ControlPaging>(static_cast<uint32_t>(*n),
                                         ber::Octets(cookie->begin(), cookie->end()));
}

}  // namespace

Result<RequestControls> parseRequestControls(const ber::Packet& controls, uint8_t operation) {
  if (controls.ClassType != ber::ClassContext || controls.TagType != ber::TypeConstructed ||
      controls.Tag != 0)
    return unexpected(badControl("not a [0] list"));
  RequestControls out;
  for (const auto& element : controls.Children) {
    // Control ::= SEQUENCE { controlType, criticality BOOLEAN DEFAULT FALSE, controlValue OPTIONAL
    // }
    if (!element || element->Tag != ber::TagSequence || element->Children.empty() ||
        element->Children.size() > 3)
      return unexpected(badControl("not a sequence of one to three"));
    const auto& parts = element->Children;
    const std::string* type = ber::AsString(*parts[0]);
    if (type == nullptr) return unexpected(badControl("type is not a string"));
    size_t next = 1;
    bool critical = false;
    if (next < parts.size() && parts[next]->Tag == ber::TagBoolean) {
      const bool* b = ber::AsBool(*parts[next]);
      if (b == nullptr) return unexpected(badControl("criticality is not a boolean"));
      critical = *b;
      ++next;
    }
    std::string value;
    if (next < parts.size()) {
      const std::string* v = ber::AsString(*parts[next]);
      if (v == nullptr) return unexpected(badControl("value is not a string"));
      value = *v;
      ++next;
    }
    if (next != parts.size()) return unexpected(badControl("parts out of order"));

    if (*type == ControlTypePaging && operation == ApplicationSearchRequest) {
      auto paging = readPaging(value);
      if (!paging) return unexpected(paging.error());
      if (!out.Paging) out.Paging = *paging;
      out.Controls.push_back(*paging);
      continue;
    }
    bool understood = *type == ControlTypeManageDsaIT;
    if (critical && !understood && out.UnknownCritical.empty()) out.UnknownCritical = *type;
    out.Controls.push_back(std::make_shared<ControlString>(*type, critical, value));
  }
  return out;
}

}  // namespace ldap
