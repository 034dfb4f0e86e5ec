/*
 * Walks a decoded LDAP message tree and records a readable name for each part it recognises in a
 * label table keyed by packet address, then hands tree and table to the debug printer. The two
 * debugResponse forms and debugRequest are the entry points and do nothing while debugging is off.
 * Responses go through addLDAPDescriptions, which chooses a labeller by the operation's tag;
 * requests go straight to addRequestDescriptions. Labels refer to packets by address, so the tree
 * must outlive the table's use. Labelling also changes the tree where a paging control's value is
 * expanded.
 */
#include "ldap/client/detail/describe.h"

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "ber/print.h"
#include "ber/read.h"
#include "ldap/ldap.h"

namespace ldap {

namespace {

Error describeError() {
  return Error::New(ResultDescribePacket, "ldap: cannot process packet to add descriptions");
}

// Gives null both for an index past the end and for an empty slot, so callers test a single
// condition.
ber::Packet* child(ber::Packet& p, size_t i) {
  return i < p.Children.size() ? p.Children[i].get() : nullptr;
}

// Labels the children of op in order with names, as far as both go.
void labelFields(ber::Packet& op, std::span<const std::string_view> names, ber::Labels& labels) {
  for (size_t i = 0; i < names.size() && i < op.Children.size(); ++i) {
    if (op.Children[i]) labels[op.Children[i].get()] = names[i];
  }
}

constexpr std::array<std::string_view, 3> bindFields = {"Version", "User Name", "Password"};
// Order matters: names are matched to children by position, and labelRequestFields relies on the
// filter being at index 6 and the attribute list at index 7.
constexpr std::array<std::string_view, 8> searchFields = {
    "Base DN", "Scope", "Deref Aliases", "Size Limit", "Time Limit", "Types Only", "Filter", "Attributes"};
constexpr std::array<std::string_view, 2> compareFields = {"DN", "Assertion"};
constexpr std::array<std::string_view, 1> extendedFields = {"TLS Extended Command"};

std::string_view substringLabel(uint8_t tag) {
  return tag == FilterSubstringsInitial ? "Initial Substring"
         : tag == FilterSubstringsFinal ? "Final Substring"
                                        : "Any Substring";
}

// A filter as compiled: FilterMap names, "Attribute" and "Condition" for an
// assertion's parts, the components of a substrings element by their tags.
void labelFilter(ber::Packet& filter, ber::Labels& labels) {
  // For the top filter of a search this replaces the plain "Filter" label that labelFields has
  // just written.
  labels[&filter] = std::string(FilterMap(filter.Tag));
  // A primitive filter, such as a presence test, has no parts below it, so its own name is all it
  // gets.
  if (filter.TagType != ber::TypeConstructed) return;
  switch (filter.Tag) {
    case FilterAnd:
    case FilterOr:
    case FilterNot:
      // Operands are filters themselves, so nested ones are labelled by recursion:
      // (&(a=1)(!(b=2))) labels the AND, the equality match, the NOT and then the equality match
      // inside it.
      for (auto& operand : filter.Children) {
        if (operand) labelFilter(*operand, labels);
      }
      return;
    case FilterSubstrings:
      if (ber::Packet* sequence = child(filter, 1)) {
        labels[sequence] = "Substrings";
        for (auto& component : sequence->Children) {
          if (component) labels[component.get()] = substringLabel(component->Tag);
        }
      }
      if (ber::Packet* attribute = child(filter, 0)) labels[attribute] = "Attribute";
      return;
    default: {
      static constexpr std::array<std::string_view, 2> assertion = {"Attribute", "Condition"};
      labelFields(filter, assertion, labels);
    }
  }
}

void labelRequestFields(ber::Packet& op, ber::Labels& labels) {
  switch (op.Tag) {
    case ApplicationBindRequest: labelFields(op, bindFields, labels); break;
    case ApplicationSearchRequest:
      labelFields(op, searchFields, labels);
      if (ber::Packet* filter = child(op, 6)) labelFilter(*filter, labels);
      // The list keeps its "Attributes" label from labelFields; only its members are named here.
      if (ber::Packet* attributes = child(op, 7)) {
        for (auto& a : attributes->Children) {
          if (a) labels[a.get()] = "Attribute";
        }
      }
      break;
    case ApplicationCompareRequest:
      labelFields(op, compareFields, labels);
      if (ber::Packet* ava = child(op, 1)) {
        static constexpr std::array<std::string_view, 2> parts = {"Attribute", "Value"};
        labelFields(*ava, parts, labels);
      }
      break;
    case ApplicationExtendedRequest: labelFields(op, extendedFields, labels); break;
    default: break;
  }
}

Status describeSearchEntry(ber::Packet& message, ber::Packet& op, ber::Labels& labels) {
  ber::Packet* name = child(op, 0);
  ber::Packet* attributes = child(op, 1);
  if (name == nullptr || attributes == nullptr) return unexpected(describeError());
  labels[name] = "Object Name";
  labels[attributes] = "Attributes";
  for (auto& attribute : attributes->Children) {
    labels[attribute.get()] = "Attribute";
    ber::Packet* attributeName = child(*attribute, 0);
    ber::Packet* values = child(*attribute, 1);
    if (attributeName == nullptr || values == nullptr) return unexpected(describeError());
    labels[attributeName] = "Attribute Name";
    labels[values] = "Attribute Values";
    for (auto& value : values->Children) labels[value.get()] = "Attribute Value";
  }
  // Children are the ID, the operation and, when present, the controls, so a count of 3 means that
  // index 2 holds controls.
  if (message.Children.size() == 3) return addControlDescriptions(*message.Children[2], labels);
  return Ok{};
}

// The paging value arrives as an octet string holding an encoded sequence; it
// becomes that sequence's parent, which keeps its encoding unchanged.
Status expandPagingValue(ber::Packet& value) {
  // A value that is no longer a string is left alone. That includes one expanded earlier, whose
  // Value was reset below, so labelling the same tree again doesn't decode it twice.
  if (!std::holds_alternative<std::string>(value.Value)) return Ok{};
  auto inner = ber::DecodePacket(value.Data);
  // The paging sequence needs both its size and its cookie; the check also protects the access to
  // index 1 below.
  if (!inner || (*inner)->Children.size() < 2) return unexpected(describeError());
  ber::Packet& cookie = *(*inner)->Children[1];
  // The cookie is an opaque byte string, so its value is set from the raw data rather than kept as
  // decoding left it.
  cookie.Value = ber::Octets(cookie.Data.begin(), cookie.Data.end());
  // Clearing has to follow the decoding, which reads these octets, and come before the append, so
  // that the packet holds the sequence as a child and not the old string beside it.
  value.Data.clear();
  value.Value = std::monostate{};
  value.AppendChild(*inner);
  return Ok{};
}

}  // namespace

Status addLDAPDescriptions(ber::Packet& packet, ber::Labels& labels) {
  labels[&packet] = "LDAP Response";
  ber::Packet* id = child(packet, 0);
  ber::Packet* op = child(packet, 1);
  if (id == nullptr || op == nullptr) return unexpected(describeError());
  labels[id] = "Message ID";
  labels[op] = std::string(ApplicationMap(op->Tag));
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
      // A message with a request tag can come this way too; the call then replaces the root's
      // "LDAP Response" label with "LDAP Request".
      return addRequestDescriptions(packet, labels);
    case ApplicationBindResponse:
    case ApplicationSearchResultDone:
      return addDefaultLDAPResponseDescriptions(packet, labels);
    case ApplicationSearchResultEntry:
      return describeSearchEntry(packet, *op, labels);
    default:
      // Other operations, a modify response for example, keep just the envelope labels written
      // above and still count as success.
      return Ok{};
  }
}

Status addRequestDescriptions(ber::Packet& packet, ber::Labels& labels) {
  labels[&packet] = "LDAP Request";
  ber::Packet* id = child(packet, 0);
  ber::Packet* op = child(packet, 1);
  if (id == nullptr || op == nullptr) return unexpected(describeError());
  labels[id] = "Message ID";
  labels[op] = std::string(ApplicationMap(op->Tag));
  labelRequestFields(*op, labels);
  if (packet.Children.size() == 3) return addControlDescriptions(*packet.Children[2], labels);
  return Ok{};
}

// Labels the result fields and controls but not the envelope: root, message ID and operation are
// named by addLDAPDescriptions before it calls this.
Status addDefaultLDAPResponseDescriptions(ber::Packet& packet, ber::Labels& labels) {
  ber::Packet* op = child(packet, 1);
  if (op == nullptr) return unexpected(describeError());
  ber::Packet* code = child(*op, 0);
  ber::Packet* matched = child(*op, 1);
  ber::Packet* message = child(*op, 2);
  // The code must be an unsigned integer, since it is dereferenced for its name just below.
  if (code == nullptr || matched == nullptr || message == nullptr || ber::AsUint(*code) == nullptr)
    return unexpected(describeError());
  labels[code] = fmt::format("Result Code ({})", LDAPResultCodeMap(ResultCodeOctet(*ber::AsUint(*code))));
  labels[matched] = "Matched DN";
  labels[message] = "Error Message";
  if (op->Children.size() > 3) labels[op->Children[3].get()] = "Referral";
  if (packet.Children.size() == 3) return addControlDescriptions(*packet.Children[2], labels);
  return Ok{};
}

Status addControlDescriptions(ber::Packet& controls, ber::Labels& labels) {
  labels[&controls] = "Controls";
  for (auto& control : controls.Children) {
    labels[control.get()] = "Control";
    ber::Packet* type = child(*control, 0);
    if (type == nullptr || ber::AsString(*type) == nullptr) return unexpected(describeError());
    const std::string& controlType = *ber::AsString(*type);
    labels[type] = fmt::format("Control Type ({})", ControlTypeMap(controlType));
    ber::Packet* value = nullptr;
    // With three children the order is type, criticality, value, so the value is at index 2;
    // otherwise it is looked for at index 1.
    if (control->Children.size() == 3) {
      labels[control->Children[1].get()] = "Criticality";
      value = control->Children[2].get();
    } else {
      value = child(*control, 1);
    }
    if (value == nullptr) return unexpected(describeError());
    labels[value] = "Control Value";
    if (controlType != ControlTypePaging) continue;
    labels[value] += " (Paging)";
    // Must run before the lookup of the value's first child: until it is expanded, the value is a
    // string and the sequence to label doesn't exist in the tree.
    if (auto expanded = expandPagingValue(*value); !expanded) return expanded;
    ber::Packet* inner = child(*value, 0);
    if (inner == nullptr || inner->Children.size() < 2) return unexpected(describeError());
    labels[inner] = "Real Search Control Value";
    labels[inner->Children[0].get()] = "Paging Size";
    labels[inner->Children[1].get()] = "Cookie";
  }
  return Ok{};
}

Status debugResponse(const debugging& debug, ber::Packet& response) {
  if (!debug.On) return Ok{};
  ber::Labels labels;
  // A labelling failure returns before printing, so the caller gets the error and no tree is
  // dumped.
  if (auto described = addLDAPDescriptions(response, labels); !described) return described;
  debug.PrintPacket(response, labels);
  return Ok{};
}

Status debugResponse(const debugging& debug, std::string_view message) {
  if (!debug.On) return Ok{};
  auto packet = ber::DecodePacket(message);
  if (!packet) return unexpected(Error::New(ResultNetwork, "Invalid packet format"));
  // The tree decoded here is separate from the caller's octets, so expanding a paging value
  // doesn't alter the received message. It lives until the call returns, which keeps the label
  // addresses valid while printing.
  return debugResponse(debug, **packet);
}

void debugRequest(const debugging& debug, ber::Packet& request) {
  if (!debug.On) return;
  ber::Labels labels;
  // A request this client built always has its envelope; a failure only leaves labels out.
  (void)addRequestDescriptions(request, labels);
  debug.PrintPacket(request, labels);
}

}  // namespace ldap
