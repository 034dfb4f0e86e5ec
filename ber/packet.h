#pragma once
// One BER element (the subset of X.690 that LDAP uses) and its constructors.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/expected.h"

namespace ber {

inline constexpr uint8_t ClassUniversal = 0x00;
inline constexpr uint8_t ClassApplication = 0x40;
inline constexpr uint8_t ClassContext = 0x80;
inline constexpr uint8_t ClassPrivate = 0xC0;
inline constexpr uint8_t ClassBitmask = 0xC0;

inline constexpr uint8_t TypePrimitive = 0x00;
inline constexpr uint8_t TypeConstructed = 0x20;
inline constexpr uint8_t TypeBitmask = 0x20;

inline constexpr uint8_t TagBoolean = 1;
inline constexpr uint8_t TagInteger = 2;
inline constexpr uint8_t TagOctetString = 4;
inline constexpr uint8_t TagEnumerated = 10;
inline constexpr uint8_t TagSequence = 16;
inline constexpr uint8_t TagSet = 17;
inline constexpr uint8_t TagPrintableString = 19;
inline constexpr uint8_t TagBitmask = 0x1F;

// Name tables used when a tree is printed; a missing key reads as "".
std::string_view ClassMap(uint8_t classType);
std::string_view TypeMap(uint8_t tagType);
std::string_view TagMap(uint8_t tag);

using Octets = std::vector<uint8_t>;

// Empty, boolean, unsigned 64-bit, string or octet sequence. Decoding never
// produces an octet sequence; the paging control stores its cookie as one.
using Value = std::variant<std::monostate, bool, uint64_t, std::string, Octets>;

struct Packet;
using PacketPtr = std::shared_ptr<Packet>;

struct Packet {
  uint8_t ClassType = ClassUniversal;
  uint8_t TagType = TypePrimitive;
  uint8_t Tag = 0;
  ber::Value Value;
  // The content octets exactly as Bytes() writes them. For a constructed element,
  // the encodings of its children, each taken when the child was appended.
  std::string Data;
  std::vector<PacketPtr> Children;

  // Content octets of a decoded universal primitive (a view of Data); empty otherwise.
  [[nodiscard]] std::string_view ByteValue() const;

  // Appends child->Bytes() to Data and child to Children. A child changed
  // afterwards never changes this element's encoding.
  void AppendChild(const PacketPtr& child);
  void AppendChild(PacketPtr&& child);  // the same, without touching the reference count
  [[nodiscard]] uint64_t DataLength() const { return Data.size(); }
  // The complete encoding: identifier, shortest length form, Data.
  [[nodiscard]] std::string Bytes() const;
  // Appends the complete encoding to out (no temporary).
  void AppendBytes(std::string& out) const;

  bool decodedUniversalPrimitive = false;  // set by decoding only; backs ByteValue()
};

// Debug labels are not kept in the tree: a printing caller passes them to
// FormatPacket (ber/print.h).
PacketPtr Encode(uint8_t classType, uint8_t tagType, uint8_t tag, ber::Value value);
PacketPtr NewBoolean(uint8_t classType, uint8_t tagType, uint8_t tag, bool value);
PacketPtr NewInteger(uint8_t classType, uint8_t tagType, uint8_t tag, uint64_t value);
PacketPtr NewString(uint8_t classType, uint8_t tagType, uint8_t tag, std::string_view value);

// Unsigned big-endian form, 1 to 8 octets, no sign octet (used for lengths).
[[nodiscard]] std::string EncodeInteger(uint64_t value);
// Unsigned big-endian read; octets beyond the last eight shift out; empty reads 0.
[[nodiscard]] uint64_t DecodeInteger(std::string_view data);
[[nodiscard]] std::string DecodeString(std::string_view data);

// Typed access helpers for readers of decoded trees (nullptr when of another kind).
[[nodiscard]] const uint64_t* AsUint(const Packet& p);
[[nodiscard]] const std::string* AsString(const Packet& p);
[[nodiscard]] const bool* AsBool(const Packet& p);

}  // namespace ber
