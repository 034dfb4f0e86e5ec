// DecodePacket and FrameElement against golden octets, malformed input and grinds.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "ber/packet.h"
#include "ber/read.h"
#include "tests/support/hex.h"
#include "tests/support/packet_reader.h"

namespace {

using namespace ber;
using testhex::FromHex;
using testhex::ToHex;

// A view without a copy: the string must outlive the span.
std::span<const uint8_t> asSpan(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// One row of the golden table. The expected octets are hex text in the form ToHex prints, so
// spacing and upper case matter.
struct DecodeCase {
  const char* input;
  uint8_t classType, tagType, tag;
  // An empty Value is expected for constructed elements, for classes other than universal and for
  // universal tags left uninterpreted, such as 6.
  ber::Value value;
  const char* data;       // Data after decoding
  // Equal to data for universal primitives and empty in the other rows.
  const char* byteValue;  // ByteValue after decoding
  size_t children;
  const char* reencoded;  // Bytes() of the decoded packet
};

TEST(Decode, GoldenOctets) {
  // Integers are read as unsigned: FF is 255, not -1, and no content at all is 0. A boolean is
  // true if any octet is non-zero, so 00 02 is true and 00 00 false.
  const DecodeCase cases[] = {
      {"02 02 00 80", ClassUniversal, TypePrimitive, TagInteger, uint64_t{128}, "00 80", "00 80", 0, "02 02 00 80"},
      {"02 01 FF", ClassUniversal, TypePrimitive, TagInteger, uint64_t{255}, "FF", "FF", 0, "02 01 FF"},
      {"02 00", ClassUniversal, TypePrimitive, TagInteger, uint64_t{0}, "", "", 0, "02 00"},
      {"0A 01 31", ClassUniversal, TypePrimitive, TagEnumerated, uint64_t{49}, "31", "31", 0, "0A 01 31"},
      {"01 02 00 00", ClassUniversal, TypePrimitive, TagBoolean, false, "00 00", "00 00", 0, "01 02 00 00"},
      {"01 02 00 02", ClassUniversal, TypePrimitive, TagBoolean, true, "00 02", "00 02", 0, "01 02 00 02"},
      {"04 81 03 61 62 63", ClassUniversal, TypePrimitive, TagOctetString, std::string("abc"), "61 62 63",
       "61 62 63", 0, "04 03 61 62 63"},
      {"04 02 C3 A9", ClassUniversal, TypePrimitive, TagOctetString, std::string("\xC3\xA9"), "C3 A9", "C3 A9", 0,
       "04 02 C3 A9"},
      {"13 02 41 42", ClassUniversal, TypePrimitive, TagPrintableString, std::string("AB"), "41 42", "41 42", 0,
       "13 02 41 42"},
      {"06 03 2A 03 04", ClassUniversal, TypePrimitive, 6, {}, "2A 03 04", "2A 03 04", 0, "06 03 2A 03 04"},
      {"80 03 61 62 63", ClassContext, TypePrimitive, 0, {}, "61 62 63", "", 0, "80 03 61 62 63"},
      {"42 00", ClassApplication, TypePrimitive, 2, {}, "", "", 0, "42 00"},
      // A tag field of 31 is not a multi-octet tag here: the next octet is the length.
      {"1F 01 00", ClassUniversal, TypePrimitive, 31, {}, "00", "00", 0, "1F 01 00"},
      {"30 00", ClassUniversal, TypeConstructed, TagSequence, {}, "", "", 0, "30 00"},
      // BER's indefinite form is not supported: 80 reads as length 0, the rest is left over.
      {"04 80 61 62", ClassUniversal, TypePrimitive, TagOctetString, std::string(), "", "", 0, "04 00"},
      {"30 03 02 01 05 FF FF", ClassUniversal, TypeConstructed, TagSequence, {}, "02 01 05", "", 1, "30 03 02 01 05"},
      // Children sent with long-form lengths re-encode with short ones.
      {"30 84 00 00 00 08 04 83 00 00 01 61 A1 00", ClassUniversal, TypeConstructed, TagSequence, {},
       "04 01 61 A1 00", "", 2, "30 05 04 01 61 A1 00"},
      {"61 07 0A 01 31 04 00 04 00", ClassApplication, TypeConstructed, 1, {}, "0A 01 31 04 00 04 00", "", 3,
       "61 07 0A 01 31 04 00 04 00"},
      {"E5 02 C0 00", ClassPrivate, TypeConstructed, 5, {}, "C0 00", "", 1, "E5 02 C0 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    // The input string is a temporary that is gone after this statement, so the checks below also
    // rely on the packet not referring to it.
    auto p = DecodePacket(FromHex(c.input));
    ASSERT_TRUE(p) << p.error().Message;
    const Packet& got = **p;
    EXPECT_EQ(got.ClassType, c.classType);
    EXPECT_EQ(got.TagType, c.tagType);
    EXPECT_EQ(got.Tag, c.tag);
    EXPECT_EQ(got.Value, c.value);
    // For constructed elements this is the content as re-encoded from the children, not as
    // received: 04 83 00 00 01 61 is expected back as 04 01 61.
    EXPECT_EQ(ToHex(got.Data), c.data);
    EXPECT_EQ(ToHex(got.ByteValue()), c.byteValue);
    EXPECT_EQ(got.Children.size(), c.children);
    // Differs from the input where lengths were not minimal or octets were left over. In the 30 84
    // row the content shrinks from 8 octets to 5, so the header becomes 30 05.
    EXPECT_EQ(ToHex(got.Bytes()), c.reencoded);
  }
}

TEST(Decode, MessageTree) {
  // The outer 18 octets are a 3-octet integer and a 15-octet application element, whose 13 octets
  // of content are the integer 3, "cn=a" and a context element holding "pw".
  auto p = DecodePacket(FromHex("30 12 02 01 01 60 0D 02 01 03 04 04 63 6E 3D 61 80 02 70 77"));
  ASSERT_TRUE(p);
  const Packet& message = **p;
  ASSERT_EQ(message.Children.size(), 2u);
  EXPECT_EQ(message.Children.at(0)->Value, Value(uint64_t{1}));
  const Packet& bind = *message.Children.at(1);
  EXPECT_EQ(bind.ClassType, ClassApplication);
  ASSERT_EQ(bind.Children.size(), 3u);
  EXPECT_EQ(bind.Children.at(1)->Value, Value(std::string("cn=a")));
  // A context-class element gets no typed Value, so its content is read from Data.
  EXPECT_EQ(bind.Children.at(2)->Data, "pw");
  EXPECT_EQ(ToHex(bind.Data), "02 01 03 04 04 63 6E 3D 61 80 02 70 77");
}

TEST(Decode, MalformedFailsCleanly) {
  // The last rows aim at length arithmetic. Adding the 10-octet header to a length of 2^64 - 1
  // would wrap to 9, and the final row declares 2^32 octets, which would become 0 if cut to 32
  // bits and pass for an empty sequence.
  const char* cases[] = {
      "",                                   // nothing
      "30",                                 // cut header
      "04 82 01",                           // cut length octets
      "04 05 61 62",                        // content shorter than declared
      "30 03 04 05 61",                     // child runs past its parent
      "30 02 04 01 61",                     // child's content cut by the parent's end
      "30 04 02 01 05 00",                  // trailing octet in the parent is a cut header
      "30 05 02 01 05 30 03",               // nested child runs past the parent
      "04 89 00 00 00 00 00 00 00 00 01 61",  // nine length octets
      "04 88 FF FF FF FF FF FF FF FF 61",   // length near 2^64
      "30 88 00 00 00 01 00 00 00 00 04 00",
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    const std::string input = FromHex(c);
    auto p = DecodePacket(input);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().Kind, ReadErrorKind::Malformed);
  }
}

// A chain of `depth` constructed elements around an empty sequence's content.
std::string nested(size_t depth) {
  std::string s;
  // The first pass wraps an empty string, so depth 1 is 30 00 and depth 2 is 30 02 30 00.
  for (size_t i = 0; i < depth; ++i) {
    auto outer = Encode(ClassUniversal, TypeConstructed, TagSequence, {});
    outer->Data = s;
    s = outer->Bytes();
  }
  return s;
}

TEST(Decode, NestingDepthIsBounded) {
  // Tests both sides of the limit: the deepest permitted chain decodes, and one more level fails.
  EXPECT_TRUE(DecodePacket(nested(MaxNestingDepth)));
  auto tooDeep = DecodePacket(nested(MaxNestingDepth + 1));
  ASSERT_FALSE(tooDeep);
  EXPECT_EQ(tooDeep.error().Kind, ReadErrorKind::Malformed);
}

TEST(Frame, Header) {
  const size_t max = DefaultMaxElementSize;
  // The limit applies to the content alone: 40 00 00 is accepted with a total of 5 + max, and 40
  // 00 01 is refused. Refusal needs no content, and for 04 89 not even the length octets. Leading
  // zeros in a length are accepted.
  const struct {
    const char* input;
    Frame::Status status;
    // The whole element with its header, 0 until the header is complete. For 30 03 02 it is
    // already 5 although three octets have arrived, and octets of a following element do not
    // count.
    size_t size;
    // Compared only for Invalid; in the other rows it is a filler.
    ReadErrorKind error;
  } cases[] = {
      {"", Frame::NeedMore, 0, ReadErrorKind::Malformed},
      {"30", Frame::NeedMore, 0, ReadErrorKind::Malformed},
      {"04 82 01", Frame::NeedMore, 0, ReadErrorKind::Malformed},
      {"30 03 02", Frame::NeedMore, 5, ReadErrorKind::Malformed},
      {"30 03 02 01 05", Frame::Complete, 5, ReadErrorKind::Malformed},
      {"30 03 02 01 05 30", Frame::Complete, 5, ReadErrorKind::Malformed},
      {"04 80 61", Frame::Complete, 2, ReadErrorKind::Malformed},
      {"04 83 40 00 00", Frame::NeedMore, 5 + max, ReadErrorKind::Malformed},
      {"04 83 40 00 01", Frame::Invalid, 0, ReadErrorKind::TooLarge},
      {"04 84 FF FF FF FF", Frame::Invalid, 0, ReadErrorKind::TooLarge},       // 4 GiB declared
      {"04 85 01 00 00 00 00", Frame::Invalid, 0, ReadErrorKind::TooLarge},
      {"04 89", Frame::Invalid, 0, ReadErrorKind::TooLarge},                   // nine length octets
      {"04 88 00 00 00 00 00 00 00 01", Frame::NeedMore, 11, ReadErrorKind::Malformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const std::string input = FromHex(c.input);
    const Frame f = FrameElement(asSpan(input), max);
    EXPECT_EQ(f.status, c.status);
    if (c.status == Frame::Invalid) {
      EXPECT_EQ(f.error, c.error);
    } else {
      EXPECT_EQ(f.size, c.size);
    }
  }
}

// An entry whose attribute value needs long-form lengths at every level.
std::string searchResultEntry() {
  auto values = Encode(ClassUniversal, TypeConstructed, TagSet, {});
  // 200 octets exceed the 127 that a short length can state, and each enclosing element is larger
  // still.
  values->AppendChild(NewString(ClassUniversal, TypePrimitive, TagOctetString, std::string(200, 'v')));
  auto attribute = Encode(ClassUniversal, TypeConstructed, TagSequence, {});
  attribute->AppendChild(NewString(ClassUniversal, TypePrimitive, TagOctetString, "sshPublicKey"));
  // Elements are built from the inside out, so each has its children before it joins its parent.
  attribute->AppendChild(values);
  auto attributes = Encode(ClassUniversal, TypeConstructed, TagSequence, {});
  attributes->AppendChild(attribute);
  auto entry = Encode(ClassApplication, TypeConstructed, 4, {});
  entry->AppendChild(NewString(ClassUniversal, TypePrimitive, TagOctetString, "uid=a,dc=x"));
  entry->AppendChild(attributes);
  auto message = Encode(ClassUniversal, TypeConstructed, TagSequence, {});
  message->AppendChild(NewInteger(ClassUniversal, TypePrimitive, TagInteger, 3));
  message->AppendChild(entry);
  return message->Bytes();
}

// Complete elements, each split at every offset: framing must ask for more until
// the last octet and decoding of a prefix must fail without reading past it.
TEST(Frame, GrindEveryPrefix) {
  const std::string messages[] = {
      FromHex("30 12 02 01 01 60 0D 02 01 03 04 04 63 6E 3D 61 80 02 70 77"),
      FromHex("30 0C 02 01 02 65 07 0A 01 00 04 00 04 00"),
      FromHex("30 84 00 00 00 08 04 83 00 00 01 61 A1 00"),
      searchResultEntry(),
      FromHex("04 80"),
  };
  for (const auto& whole : messages) {
    SCOPED_TRACE(ToHex(whole.substr(0, 8)));
    ASSERT_EQ(FrameElement(asSpan(whole), DefaultMaxElementSize).status, Frame::Complete);
    // Runs from the empty prefix to the whole element inclusive, so both outcomes below are
    // reached for each message.
    for (size_t k = 0; k <= whole.size(); ++k) {
      SCOPED_TRACE(k);
      // Each prefix in a buffer of exactly its size, so an over-read is caught.
      std::unique_ptr<uint8_t[]> prefix(new uint8_t[k > 0 ? k : 1]);
      std::copy(whole.begin(), whole.begin() + k, prefix.get());
      // For k = 0 one octet is allocated, but the span and the view are still empty.
      const std::span<const uint8_t> received(prefix.get(), k);
      const Frame f = FrameElement(received, DefaultMaxElementSize);
      const std::string_view view(reinterpret_cast<const char*>(prefix.get()), k);
      if (k < whole.size()) {
        EXPECT_EQ(f.status, Frame::NeedMore);
        EXPECT_FALSE(DecodePacket(view));
      } else {
        EXPECT_EQ(f.status, Frame::Complete);
        EXPECT_EQ(f.size, whole.size());
        EXPECT_TRUE(DecodePacket(view));
      }

      // The same split through a connection buffer.
      PacketBuffer buffer;
      // Copies a part in as many pieces as the buffer offers room for. CommitRead gets the number
      // of octets really written, which may be less than the space prepared.
      auto feed = [&](std::string_view part) {
        while (!part.empty()) {
          auto space = buffer.PrepareRead();
          const size_t n = std::min(space.size(), part.size());
          std::copy(part.begin(), part.begin() + n, space.begin());
          buffer.CommitRead(n);
          part.remove_prefix(n);
        }
      };
      feed(std::string_view(whole).substr(0, k));
      auto first = testber::TakePacket(buffer);
      ASSERT_TRUE(first);
      // A null packet without an error means that more octets are needed, which must hold for each
      // proper prefix.
      EXPECT_EQ(*first == nullptr, k < whole.size());
      if (k < whole.size()) {
        // Only the remainder is fed, so the buffer must have kept the first k octets after the
        // unsuccessful take.
        feed(std::string_view(whole).substr(k));
        first = testber::TakePacket(buffer);
        ASSERT_TRUE(first);
        ASSERT_NE(*first, nullptr);
      }
      // Compared with a direct decode and not with the input, since 04 80 and the long-form
      // lengths re-encode differently.
      EXPECT_EQ((*first)->Bytes(), (*DecodePacket(whole))->Bytes());
      // A second take must find nothing, which shows that the first one consumed the whole
      // element.
      auto next = testber::TakePacket(buffer);
      ASSERT_TRUE(next);
      EXPECT_EQ(*next, nullptr);
    }
  }
}

}  // namespace
