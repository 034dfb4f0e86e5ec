#include "ldap/client/detail/responses.h"

#include "ldap/client/detail/conn_state.h"

namespace ldap {

Result<EntryPtr> decodeSearchResultEntry(const ber::Packet& op) {
  const ber::Packet* name = childAt(op, 0);
  const ber::Packet* attributes = childAt(op, 1);
  if (name == nullptr || attributes == nullptr || ber::AsString(*name) == nullptr)
    return unexpected(invalidPacket());
  auto entry = std::make_shared<Entry>();
  entry->DN = *ber::AsString(*name);
  entry->Attributes.reserve(attributes->Children.size());
  for (const auto& attribute : attributes->Children) {
    const ber::Packet* type = childAt(*attribute, 0);
    const ber::Packet* values = childAt(*attribute, 1);
    if (type == nullptr || values == nullptr || ber::AsString(*type) == nullptr)
      return unexpected(invalidPacket());
    auto decoded = std::make_shared<EntryAttribute>();
    decoded->Name = *ber::AsString(*type);
    decoded->Values.reserve(values->Children.size());
    for (const auto& value : values->Children) {
      const std::string* text = ber::AsString(*value);
      if (text == nullptr) return unexpected(invalidPacket());
      decoded->Values.push_back(*text);
    }
    entry->Attributes.push_back(std::move(decoded));
  }
  return entry;
}

Result<std::string> decodeSearchResultReference(const ber::Packet& op) {
  const ber::Packet* uri = childAt(op, 0);
  if (uri == nullptr || ber::AsString(*uri) == nullptr) return unexpected(invalidPacket());
  return *ber::AsString(*uri);
}

}  // namespace ldap
