#include "ldap/client/detail/describe.h"

#include <string>
#include <variant>

#include "ber/print.h"
#include "ber/read.h"
#include "ldap/ldap.h"

namespace ldap {

namespace {

Error describeError() {
  return Error::New(ResultDescribePacket, "ldap: cannot process packet to add descriptions");
}

ber::Packet* child(ber::Packet& p, size_t i) {
  return i < p.Children.size() ? p.Children[i].get() : nullptr;
}

Status describeSearchEntry(ber::Packet& message, ber::Packet& op) {
  ber::Packet* name = child(op, 0);
  ber::Packet* attributes = child(op, 1);
  if (name == nullptr || attributes == nullptr) return unexpected(describeError());
  name->Description = "Object Name";
  attributes->Description = "Attributes";
  for (auto& attribute : attributes->Children) {
    attribute->Description = "Attribute";
    ber::Packet* attributeName = child(*attribute, 0);
    ber::Packet* values = child(*attribute, 1);
    if (attributeName == nullptr || values == nullptr) return unexpected(describeError());
    attributeName->Description = "Attribute Name";
    values->Description = "Attribute Values";
    for (auto& value : values->Children) value->Description = "Attribute Value";
  }
  if (message.Children.size() == 3) return addControlDescriptions(*message.Children[2]);
  return Ok{};
}

// The paging value arrives as an octet string holding an encoded sequence; it
// becomes that sequence's parent, which keeps its encoding unchanged.
Status expandPagingValue(ber::Packet& value) {
  if (!std::holds_alternative<std::string>(value.Value)) return Ok{};
  auto inner = ber::DecodePacket(value.Data);
  if (!inner || (*inner)->Children.size() < 2) return unexpected(describeError());
  ber::Packet& cookie = *(*inner)->Children[1];
  cookie.Value = ber::Octets(cookie.Data.begin(), cookie.Data.end());
  value.Data.clear();
  value.Value = std::monostate{};
  value.AppendChild(*inner);
  return Ok{};
}

}  // namespace

Status addLDAPDescriptions(ber::Packet& packet) {
  packet.Description = "LDAP Response";
  ber::Packet* id = child(packet, 0);
  ber::Packet* op = child(packet, 1);
  if (id == nullptr || op == nullptr) return unexpected(describeError());
  id->Description = "Message ID";
  op->Description = std::string(ApplicationMap(op->Tag));
  switch (op->Tag) {
    case ApplicationBindRequest:
    case ApplicationUnbindRequest:
    case ApplicationSearchRequest:
    case ApplicationModifyRequest:
    case ApplicationAddRequest:
    case ApplicationDelRequest:
    case ApplicationModifyDNRequest:
    case ApplicationCompareRequest:
    case ApplicationAbandonRequest:
    case ApplicationExtendedRequest:
      return addRequestDescriptions(packet);
    case ApplicationBindResponse:
    case ApplicationSearchResultDone:
      return addDefaultLDAPResponseDescriptions(packet);
    case ApplicationSearchResultEntry:
      return describeSearchEntry(packet, *op);
    default:
      return Ok{};
  }
}

Status addRequestDescriptions(ber::Packet& packet) {
  packet.Description = "LDAP Request";
  ber::Packet* id = child(packet, 0);
  ber::Packet* op = child(packet, 1);
  if (id == nullptr || op == nullptr) return unexpected(describeError());
  id->Description = "Message ID";
  op->Description = std::string(ApplicationMap(op->Tag));
  if (packet.Children.size() == 3) return addControlDescriptions(*packet.Children[2]);
  return Ok{};
}

Status addDefaultLDAPResponseDescriptions(ber::Packet& packet) {
  ber::Packet* op = child(packet, 1);
  if (op == nullptr) return unexpected(describeError());
  ber::Packet* code = child(*op, 0);
  ber::Packet* matched = child(*op, 1);
  ber::Packet* message = child(*op, 2);
  if (code == nullptr || matched == nullptr || message == nullptr || ber::AsUint(*code) == nullptr)
    return unexpected(describeError());
  code->Description = fmt::format(
      "Result Code ({})", LDAPResultCodeMap(ResultCodeOctet(*ber::AsUint(*code))));
  matched->Description = "Matched DN";
  message->Description = "Error Message";
  if (op->Children.size() > 3) op->Children[3]->Description = "Referral";
  if (packet.Children.size() == 3) return addControlDescriptions(*packet.Children[2]);
  return Ok{};
}

Status addControlDescriptions(ber::Packet& controls) {
  controls.Description = "Controls";
  for (auto& control : controls.Children) {
    control->Description = "Control";
    ber::Packet* type = child(*control, 0);
    if (type == nullptr || ber::AsString(*type) == nullptr) return unexpected(describeError());
    const std::string& controlType = *ber::AsString(*type);
    type->Description = fmt::format("Control Type ({})", ControlTypeMap(controlType));
    ber::Packet* value = nullptr;
    if (control->Children.size() == 3) {
      control->Children[1]->Description = "Criticality";
      value = control->Children[2].get();
    } else {
      value = child(*control, 1);
    }
    if (value == nullptr) return unexpected(describeError());
    value->Description = "Control Value";
    if (controlType != ControlTypePaging) continue;
    value->Description += " (Paging)";
    if (auto expanded = expandPagingValue(*value); !expanded) return expanded;
    ber::Packet* inner = child(*value, 0);
    if (inner == nullptr || inner->Children.size() < 2) return unexpected(describeError());
    inner->Description = "Real Search Control Value";
    inner->Children[0]->Description = "Paging Size";
    inner->Children[1]->Description = "Cookie";
  }
  return Ok{};
}

Status debugResponse(const debugging& debug, ber::Packet& response) {
  if (!debug.On) return Ok{};
  if (auto described = addLDAPDescriptions(response); !described) return described;
  ber::PrintPacket(response);
  return Ok{};
}

Status debugResponse(const debugging& debug, std::string_view message) {
  if (!debug.On) return Ok{};
  auto packet = ber::DecodePacket(message);
  if (!packet) return unexpected(Error::New(ResultNetwork, "Invalid packet format"));
  return debugResponse(debug, **packet);
}

}  // namespace ldap
