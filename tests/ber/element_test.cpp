// The view reader against DecodePacket: the same verdict on every input, the
// same tree where both read one, and views into a connection buffer.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "ber/element.h"
#include "ber/read.h"
#include "ber/writer.h"
#include "tests/support/hex.h"

namespace {

using namespace ber;
using testhex::FromHex;
using testhex::ToHex;

std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The view and the decoded tree agree on every element, value and child.
void expectSameTree(Element e, const Packet& p) {
  EXPECT_EQ(e.ClassType(), p.ClassType);
  EXPECT_EQ(e.TagType(), p.TagType);
  EXPECT_EQ(e.Tag(), p.Tag);
  const Value value = e.Uint()     ? Value(*e.Uint())
                      : e.Bool()   ? Value(*e.Bool())
                      : e.String() ? Value(std::string(*e.String()))
                                   : Value();
  EXPECT_EQ(value, p.Value);
  EXPECT_EQ(e.HasValue(), !std::holds_alternative<std::monostate>(p.Value));
  if (!e.Constructed()) {
    EXPECT_EQ(e.Content(), p.Data);
  }
  std::string data;
  AppendData(data, e);
  EXPECT_EQ(ToHex(data), ToHex(p.Data));
  ASSERT_EQ(e.ChildCount(), p.Children.size());
  size_t i = 0;
  for (Element child : e) expectSameTree(child, *p.Children.at(i++));
}

std::string nested(size_t depth) {
  std::string s;
  for (size_t i = 0; i < depth; ++i) {
    std::string outer;
    AppendHeader(outer, ClassUniversal | TypeConstructed | TagSequence, s.size());
    s = outer + s;
  }
  return s;
}

TEST(Element, AgreesWithDecodePacket) {
  const char* cases[] = {
      // well-formed
      "02 02 00 80", "02 01 FF", "02 00", "0A 01 31", "01 02 00 02", "01 01 00", "04 81 03 61 62 63",
      "13 02 41 42", "06 03 2A 03 04", "80 03 61 62 63", "42 00", "1F 01 00", "30 00", "04 80 61 62",
      "30 03 02 01 05 FF FF", "30 84 00 00 00 08 04 83 00 00 01 61 A1 00", "61 07 0A 01 31 04 00 04 00",
      "E5 02 C0 00", "22 03 04 01 61", "A2 05 A3 03 04 01 61", "30 02 04 80", "A3 06 04 81 01 61 04 00",
      "30 12 02 01 01 60 0D 02 01 03 04 04 63 6E 3D 61 80 02 70 77",
      // malformed
      "", "30", "04 82 01", "04 05 61 62", "30 03 04 05 61", "30 02 04 01 61", "30 04 02 01 05 00",
      "30 05 02 01 05 30 03", "04 89 00 00 00 00 00 00 00 00 01 61", "04 88 FF FF FF FF FF FF FF FF 61",
      "30 88 00 00 00 01 00 00 00 00 04 00", "30 03 30 89 00",
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    // In a buffer of exactly its size, so an over-read is caught.
    const std::string hex = FromHex(c);
    std::unique_ptr<char[]> input(new char[hex.size() + 1]);
    std::copy(hex.begin(), hex.end(), input.get());
    const std::string_view octets(input.get(), hex.size());
    auto view = ReadElement(octets);
    auto tree = DecodePacket(octets);
    ASSERT_EQ(view.has_value(), tree.has_value());
    if (!tree) {
      EXPECT_EQ(view.error().Kind, ReadErrorKind::Malformed);
      EXPECT_EQ(view.error().Message, tree.error().Message);
      continue;
    }
    expectSameTree(*view, **tree);
  }
}

TEST(Element, IntReadsTwosComplement) {
  const struct {
    const char* hex;
    std::optional<int64_t> want;
  } cases[] = {
      {"02 01 00", 0},
      {"02 01 7F", 127},
      {"02 02 00 80", 128},
      {"02 01 80", -128},
      {"02 01 FF", -1},
      {"02 02 FF 7F", -129},
      {"0A 01 02", 2},
      {"02 04 7F FF FF FF", INT32_MAX},
      {"02 05 00 80 00 00 00", int64_t{INT32_MAX} + 1},
      {"02 08 7F FF FF FF FF FF FF FF", INT64_MAX},
      {"02 08 80 00 00 00 00 00 00 00", INT64_MIN},
      // not minimal, still within eight octets
      {"02 03 00 00 05", 5},
      {"02 08 FF FF FF FF FF FF FF FE", -2},
      {"02 81 01 05", 5},  // long-form length
      // too long, empty, or not an integer
      {"02 09 00 00 00 00 00 00 00 00 01", std::nullopt},
      {"02 09 FF FF FF FF FF FF FF FF FF", std::nullopt},
      {"02 00", std::nullopt},
      {"04 01 05", std::nullopt},
      {"01 01 FF", std::nullopt},
      {"82 01 05", std::nullopt},
      {"22 03 02 01 05", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    const std::string octets = FromHex(c.hex);
    auto e = ReadElement(octets);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Int(), c.want);
  }
}

TEST(Element, NestingDepthIsBounded) {
  auto deepest = ReadElement(nested(MaxNestingDepth));
  ASSERT_TRUE(deepest);
  auto tooDeep = ReadElement(nested(MaxNestingDepth + 1));
  ASSERT_FALSE(tooDeep);
  EXPECT_EQ(tooDeep.error().Message, "malformed BER element: elements nested too deeply");
  // Only constructed elements count: a primitive may sit at the deepest level.
  EXPECT_TRUE(ReadElement(FromHex("30 02 04 00")));
}

TEST(Element, ChildrenFillsTheFirstAndCountsAll) {
  const std::string octets = FromHex("60 0D 02 01 03 04 04 63 6E 3D 61 80 02 70 77");
  auto bind = ReadElement(octets);
  ASSERT_TRUE(bind);
  std::array<Element, 2> two;
  EXPECT_EQ(bind->Children(two), 3u);
  EXPECT_EQ(two[0].Uint(), 3u);
  EXPECT_EQ(two[1].String(), "cn=a");
  std::array<Element, 5> five;
  EXPECT_EQ(bind->Children(five), 3u);
  EXPECT_TRUE(five[2].Is(ClassContext | TypePrimitive | 0));
  EXPECT_EQ(five[2].Content(), "pw");
  EXPECT_FALSE(five[2].String());  // context class: no value, as in DecodePacket
  EXPECT_EQ(five[3].Identifier(), 0u);
  EXPECT_TRUE(five[4].Content().empty());
  // A primitive has no children, whatever its content looks like.
  const std::string string = FromHex("04 02 04 00");
  auto primitive = ReadElement(string);
  ASSERT_TRUE(primitive);
  EXPECT_EQ(primitive->ChildCount(), 0u);
  EXPECT_EQ(primitive->begin(), primitive->end());
}

// A message split at every offset: the buffer asks for more until the last
// octet, then hands out a view of it in place; the next message reads after it.
TEST(Element, TakeElementFromABufferSplitAtEveryOffset) {
  const std::string whole = FromHex("30 12 02 01 01 60 0D 02 01 03 04 04 63 6E 3D 61 80 02 70 77");
  const std::string next = FromHex("30 05 02 01 02 42 00");
  for (size_t k = 0; k <= whole.size(); ++k) {
    SCOPED_TRACE(k);
    PacketBuffer buffer;
    auto feed = [&](std::string_view part) { buffer.Append(bytes(part)); };
    feed(std::string_view(whole).substr(0, k));
    auto first = buffer.TakeElement();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->has_value(), k == whole.size());
    if (!first->has_value()) {
      feed(whole.substr(k));
      first = buffer.TakeElement();
      ASSERT_TRUE(first && first->has_value());
    }
    expectSameTree(**first, **DecodePacket(whole));
    // An element fed after the first was taken is read in turn.
    feed(next);
    EXPECT_FALSE(buffer.Empty());
    auto second = buffer.TakeElement();
    ASSERT_TRUE(second && second->has_value());
    EXPECT_EQ((*second)->ChildCount(), 2u);
    EXPECT_TRUE(buffer.Empty());
  }
  PacketBuffer bad;
  const std::string overrun = FromHex("30 03 04 05 61");
  auto space = bad.PrepareRead();
  std::copy(overrun.begin(), overrun.end(), space.begin());
  bad.CommitRead(overrun.size());
  auto refused = bad.TakeElement();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Kind, ReadErrorKind::Malformed);
}

// Octets read into the caller's buffer: one whole element alone is viewed where
// it lies; anything else goes through the buffer with the same checks.
TEST(Element, TakeElementFromOctetsReadElsewhere) {
  const std::string message = FromHex("30 05 02 01 02 42 00");
  {
    PacketBuffer buffer;
    auto taken = buffer.TakeElementFrom(bytes(message));
    ASSERT_TRUE(taken && taken->has_value());
    EXPECT_EQ((*taken)->Encoding().data(), message.data());  // no copy
    EXPECT_TRUE(buffer.Empty());
  }
  {
    PacketBuffer buffer;
    const std::string two = message + message;
    auto taken = buffer.TakeElementFrom(bytes(two));
    ASSERT_TRUE(taken && taken->has_value());
    EXPECT_EQ((*taken)->Encoding(), message);
    EXPECT_FALSE(buffer.Empty());  // the second waits in the buffer
    auto second = buffer.TakeElement();
    ASSERT_TRUE(second && second->has_value());
    EXPECT_TRUE(buffer.Empty());
  }
  {
    PacketBuffer buffer;
    auto part = buffer.TakeElementFrom(bytes(std::string_view(message).substr(0, 3)));
    ASSERT_TRUE(part);
    EXPECT_FALSE(part->has_value());
    auto rest = buffer.TakeElementFrom(bytes(std::string_view(message).substr(3)));
    ASSERT_TRUE(rest && rest->has_value());
    EXPECT_EQ((*rest)->Encoding(), message);
  }
  PacketBuffer small(4);
  auto tooLarge = small.TakeElementFrom(bytes(message));
  ASSERT_FALSE(tooLarge);
  EXPECT_EQ(tooLarge.error().Kind, ReadErrorKind::TooLarge);
  PacketBuffer bad;
  const std::string overrun = FromHex("30 03 04 05 61");
  auto refused = bad.TakeElementFrom(bytes(overrun));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Kind, ReadErrorKind::Malformed);
}

}  // namespace
