#include "ber/packet.h"
#include "ber/detail/pool.h"
#include "ber/writer.h"

#include <utility>

namespace ber {

namespace {

// Number of octets in the unsigned big-endian form of value (1 to 8).
size_t unsignedWidth(uint64_t value) {
  // Starting at 1 gives the value 0 one octet. The loop tests width < 8 first, because shifting a
  // 64-bit value by 64 is undefined.
  size_t width = 1;
  while (width < 8 && (value >> (8 * width)) != 0) ++width;
  return width;
}

void appendUnsigned(std::string& out, uint64_t value, size_t width) {
  for (size_t i = width; i > 0; --i) out.push_back(static_cast<char>((value >> (8 * (i - 1))) & 0xFF));
}

PacketPtr newPacket(uint8_t classType, uint8_t tagType, uint8_t tag, ber::Value value) {
  auto p = detail::MakePacket();
  p->ClassType = classType;
  p->TagType = tagType;
  p->Tag = tag;
  p->Value = std::move(value);
  return p;
}

}  // namespace

std::string_view Packet::ByteValue() const {
  return decodedUniversalPrimitive ? std::string_view(Data) : std::string_view();
}

void Packet::AppendChild(const PacketPtr& child) {
  if (!child) return;
  if (Children.capacity() == 0) Children.reserve(4);
  child->AppendBytes(Data);
  Children.push_back(child);
}

void Packet::AppendChild(PacketPtr&& child) {
  if (!child) return;
  // Most constructed LDAP elements have a handful of children.
  if (Children.capacity() == 0) Children.reserve(4);
  // The child has to be encoded before the next step moves the pointer away.
  child->AppendBytes(Data);
  Children.push_back(std::move(child));
}

void Packet::AppendBytes(std::string& out) const {
  out.reserve(out.size() + ElementSize(Data.size()));
  // The three fields occupy separate bits: a universal constructed sequence is 0x00 | 0x20 | 16 =
  // 0x30. Tag is not masked here, so a value above 0x1F would spill into the form and class bits.
  AppendHeader(out, static_cast<uint8_t>(ClassType | TagType | Tag), Data.size());
  out.append(Data);
}

std::string Packet::Bytes() const {
  std::string out;
  AppendBytes(out);
  return out;
}

PacketPtr Encode(uint8_t classType, uint8_t tagType, uint8_t tag, ber::Value value) {
  auto p = newPacket(classType, tagType, tag, std::move(value));
  if (classType == ClassUniversal && tag == TagOctetString) {
    if (const auto* s = std::get_if<std::string>(&p->Value)) p->Data = *s;
  }
  return p;
}

PacketPtr NewBoolean(uint8_t classType, uint8_t tagType, uint8_t tag, bool value) {
  auto p = newPacket(classType, tagType, tag, value);
  p->Data.push_back(value ? '\x01' : '\x00');
  return p;
}

PacketPtr NewInteger(uint8_t classType, uint8_t tagType, uint8_t tag, uint64_t value) {
  auto p = newPacket(classType, tagType, tag, value);
  AppendIntegerContent(p->Data, value);
  return p;
}

PacketPtr NewString(uint8_t classType, uint8_t tagType, uint8_t tag, std::string_view value) {
  auto p = newPacket(classType, tagType, tag, std::string(value));
  p->Data.assign(value);
  return p;
}

std::string EncodeInteger(uint64_t value) {
  std::string out;
  appendUnsigned(out, value, unsignedWidth(value));
  return out;
}

uint64_t DecodeInteger(std::string_view data) {
  uint64_t value = 0;
  // 01 02 reads as (1 << 8) | 2 = 258. Without the cast, a negative char would sign-extend and
  // overwrite the higher octets.
  for (char c : data) value = (value << 8) | static_cast<uint8_t>(c);
  return value;
}

std::string DecodeString(std::string_view data) { return std::string(data); }

const uint64_t* AsUint(const Packet& p) { return std::get_if<uint64_t>(&p.Value); }
const std::string* AsString(const Packet& p) { return std::get_if<std::string>(&p.Value); }
const bool* AsBool(const Packet& p) { return std::get_if<bool>(&p.Value); }

}  // namespace ber
