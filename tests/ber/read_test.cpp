// ReadPacket over an in-memory stream, and the per-connection PacketBuffer.
#include <gtest/gtest.h>

#include <algorithm>

#include "ber/packet.h"
#include "ber/read.h"
#include "tests/support/hex.h"
#include "tests/support/packet_reader.h"

namespace {

using namespace ber;
using testhex::FromHex;
using testhex::ToHex;
using testber::ReadPacket;
using testber::Reader;
using testber::TakePacket;

// Hands out its octets at most `chunk` at a time, then end of stream (or `failure`).
class MemoryReader : public Reader {
 public:
  // The default chunk of 1 MiB leaves small inputs unsplit; a chunk of 1 makes every octet arrive
  // in a read of its own.
  explicit MemoryReader(std::string data, size_t chunk = 1 << 20) : data_(std::move(data)), chunk_(chunk) {}
  base::Expected<size_t, ReadError> Read(std::span<uint8_t> into) override {
    // Recorded before the end-of-data check, so a request that then fails counts as well.
    largestRequest = std::max(largestRequest, into.size());
    // The position no longer moves once the data is used up, so every later read reports the same
    // failure.
    if (pos_ == data_.size()) return base::unexpected(failure);
    const size_t n = std::min({into.size(), chunk_, data_.size() - pos_});
    std::copy_n(data_.begin() + pos_, n, into.begin());
    pos_ += n;
    return n;
  }
  // Public so that a test can replace the plain end of stream with another error before reading.
  ReadError failure{ReadErrorKind::EndOfStream, "EOF"};
  size_t largestRequest = 0;

 private:
  std::string data_;
  size_t chunk_;
  size_t pos_ = 0;
};

TEST(ReadPacket, Streams) {
  const struct {
    const char* name;
    std::string input;
    const char* reencoded;  // nullptr: an error of kind `error`
    ReadErrorKind error;
  } cases[] = {
      {"element", FromHex("30 03 02 01 05"), "30 03 02 01 05", {}},
      {"long form", FromHex("04 82 00 02 61 62"), "04 02 61 62", {}},
      {"empty stream", "", nullptr, ReadErrorKind::EndOfStream},
      {"ends after one octet", FromHex("30"), nullptr, ReadErrorKind::EndOfStream},
      {"ends in length octets", FromHex("30 82 01"), nullptr, ReadErrorKind::EndOfStream},
      {"ends in content", FromHex("30 05 02 01"), nullptr, ReadErrorKind::EndOfStream},
      {"4 GiB declared", FromHex("04 84 FF FF FF FF 61"), nullptr, ReadErrorKind::TooLarge},
      {"above the bound", FromHex("04 83 40 00 01 61"), nullptr, ReadErrorKind::TooLarge},
      {"nine length octets", FromHex("04 89 00 00 00 00 00 00 00 00 01 61"), nullptr, ReadErrorKind::TooLarge},
      {"child past parent", FromHex("30 03 04 05 61"), nullptr, ReadErrorKind::Malformed},
  };
  for (const auto& c : cases) {
    // One octet at a time puts a read boundary at every place in the header and content; 1000
    // delivers each of these inputs in as few reads as the caller's requests allow.
    for (size_t chunk : {size_t{1}, size_t{1000}}) {
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(chunk);
      MemoryReader reader(c.input, chunk);
      auto p = ReadPacket(reader);
      if (c.reencoded) {
        ASSERT_TRUE(p) << p.error().Message;
        // The tree is encoded afresh, so a length sent in a longer form than needed comes back
        // short: 04 82 00 02 becomes 04 02.
        EXPECT_EQ(ToHex((*p)->Bytes()), c.reencoded);
      } else {
        ASSERT_FALSE(p);
        EXPECT_EQ(p.error().Kind, c.error);
        EXPECT_EQ(p.error().IsEndOfStream(), c.error == ReadErrorKind::EndOfStream);
      }
    }
  }
}

// The length octet 80 is read as zero, not as the start of indefinite-length content. The first
// element is therefore an empty string, and 02 01 05 begins the next one.
TEST(ReadPacket, LeavesFollowingOctetsOnTheStream) {
  MemoryReader reader(FromHex("04 80 02 01 05 30 00"), 1);
  const char* want[] = {"04 00", "02 01 05", "30 00"};
  for (const char* w : want) {
    auto p = ReadPacket(reader);
    ASSERT_TRUE(p);
    EXPECT_EQ(ToHex((*p)->Bytes()), w);
  }
  auto end = ReadPacket(reader);
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().IsEndOfStream());
}

TEST(ReadPacket, PassesReadErrorsUnchanged) {
  MemoryReader reader(FromHex("30 05 02"));
  // The failure strikes after three octets, inside an element, where a plain end of stream would
  // give EndOfStream instead.
  reader.failure = ReadError{ReadErrorKind::Io, "connection reset by peer"};
  auto p = ReadPacket(reader);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Kind, ReadErrorKind::Io);
  EXPECT_EQ(p.error().Message, "connection reset by peer");
}

TEST(ReadPacket, MemoryGrowsOnlyAsOctetsArrive) {
  // 4 MiB declared, 100 octets sent: no read asks for room the peer has not filled.
  MemoryReader reader(FromHex("04 83 40 00 00") + std::string(100, 'x'));
  EXPECT_FALSE(ReadPacket(reader));
  // Asking for the declared 4,194,304 octets in one go would be visible here, although the header
  // that declares them is only five octets long.
  EXPECT_LE(reader.largestRequest, 32u * 1024);

  const std::string big(3 * 1024 * 1024, 'b');
  // At 4096 octets a read, the content alone takes 768 reads, so it has to be joined from many
  // pieces in order.
  MemoryReader bigReader(NewString(ClassUniversal, TypePrimitive, TagOctetString, big)->Bytes(), 4096);
  auto p = ReadPacket(bigReader);
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)->Data, big);
}

// Copies octets into the buffer the way a socket read would.
void feed(PacketBuffer& buffer, std::string_view octets, size_t* largestSpace = nullptr) {
  // PrepareRead may offer less room than there are octets left, so this loops and asks for a new
  // span after each commit. It relies on the span never being empty, or it would not end.
  while (!octets.empty()) {
    auto space = buffer.PrepareRead();
    if (largestSpace) *largestSpace = std::max(*largestSpace, space.size());
    const size_t n = std::min(space.size(), octets.size());
    std::copy_n(octets.begin(), n, space.begin());
    buffer.CommitRead(n);
    octets.remove_prefix(n);
  }
}

// A null packet inside a successful result means that more octets are needed; it is not an error.
// The third element declares two content octets and has one, so it stays in the buffer until 62
// completes it.
TEST(PacketBuffer, SeveralElementsInOneRead) {
  PacketBuffer buffer;
  feed(buffer, FromHex("30 03 02 01 05 42 00 04 02 61"));
  auto a = TakePacket(buffer);
  auto b = TakePacket(buffer);
  auto c = TakePacket(buffer);
  ASSERT_TRUE(a && b && c);
  ASSERT_TRUE(*a && *b);
  EXPECT_EQ(ToHex((*a)->Bytes()), "30 03 02 01 05");
  EXPECT_EQ(ToHex((*b)->Bytes()), "42 00");
  EXPECT_EQ(*c, nullptr);
  feed(buffer, FromHex("62"));
  auto d = TakePacket(buffer);
  ASSERT_TRUE(d && *d);
  EXPECT_EQ((*d)->Value, Value(std::string("ab")));
}

// The first two inputs stop at or before the end of the length octets. They are refused at once,
// because waiting for the rest would leave the connection hanging on content that is never
// accepted.
TEST(PacketBuffer, Errors) {
  const struct {
    const char* input;
    ReadErrorKind kind;
  } cases[] = {
      {"04 84 FF FF FF FF", ReadErrorKind::TooLarge},
      {"04 89", ReadErrorKind::TooLarge},
      {"30 03 04 05 61", ReadErrorKind::Malformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    PacketBuffer buffer;
    feed(buffer, FromHex(c.input));
    auto p = TakePacket(buffer);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().Kind, c.kind);
  }
}

TEST(PacketBuffer, GrowsWithTheElementAndShrinksWhenIdle) {
  // The argument is the size bound; 8 MiB leaves room for this element of about 5 MB.
  PacketBuffer buffer(8 * 1024 * 1024);
  const std::string element = NewString(ClassUniversal, TypePrimitive, TagOctetString, std::string(5'000'000, 'z'))->Bytes();
  size_t largest = 0;
  feed(buffer, std::string_view(element).substr(0, 1000), &largest);
  EXPECT_LE(buffer.PrepareRead().size(), 32u * 1024);  // 5 MB declared, 1000 octets here
  auto none = TakePacket(buffer);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);
  feed(buffer, std::string_view(element).substr(1000), &largest);
  // Taken over both feeds: however the buffer grows, it offers no span longer than the element
  // itself, 5,000,005 octets with its header.
  EXPECT_LE(largest, element.size());
  auto p = TakePacket(buffer);
  ASSERT_TRUE(p && *p);
  EXPECT_EQ((*p)->Data.size(), 5'000'000u);
  // Called after the element has been taken, when nothing is left in the buffer and the large
  // storage can go.
  buffer.ShrinkIfIdle();
  EXPECT_LE(buffer.PrepareRead().size(), 32u * 1024);
}

}  // namespace
