// The memory a decoded tree may take, relative to the size of its message:
// hostile shapes are refused, ordinary large messages decode.
#include <string>

#include <gtest/gtest.h>

#include "ber/read.h"
#include "tests/support/hex.h"

namespace ber {
namespace {

// An element with the given identifier octet around content (long form as needed).
std::string element(uint8_t id, const std::string& content) {
  // The masks split the identifier octet: 0xA3 is context class, constructed, tag 3. Content is
  // set as Data directly, so it may hold any number of elements encoded beforehand.
  auto p = Encode(id & ClassBitmask, id & TypeBitmask, id & TagBitmask, {});
  p->Data = content;
  return p->Bytes();
}

std::string repeated(const std::string& s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

std::string nested(size_t depth, std::string inner) {
  // Each pass adds only a header, so the message hardly grows with depth. The 58-deep case must
  // still fail, and with TooLarge, not the Malformed that exceeding the nesting limit gives.
  for (size_t i = 0; i < depth; ++i) inner = element(0x30, inner);
  return inner;
}

TEST(DecodeBudget, HostileShapesAreRefusedAndOrdinaryOnesDecode) {
  std::string values;  // a group entry's 10,000 member names
  // Starting at 10000 keeps each name at nine octets, so an element takes 11 and the whole list
  // 110,000.
  for (int i = 0; i < 10000; ++i) values += element(0x04, "user" + std::to_string(10000 + i));
  std::string branches;  // (|(uid=user10000)(uid=user10001)...)
  // Each branch is three elements in 18 octets: a two-octet header, 5 for "uid" and 11 for the
  // name.
  for (int i = 0; i < 10000; ++i)
    branches += element(0xA3, element(0x04, "uid") + element(0x04, "user" + std::to_string(10000 + i)));
  struct Case {
    const char* name;
    std::string message;
    bool decodes;
  };
  const Case cases[] = {
      {"a few hundred empty elements", element(0x30, repeated(testhex::FromHex("04 00"), 300)), true},
      {"100 KiB of empty elements", element(0x30, repeated(testhex::FromHex("04 00"), 51200)), false},
      {"100 KiB of empty constructed elements", element(0x30, repeated(testhex::FromHex("30 00"), 51200)), false},
      {"1 MiB nested 4 deep", nested(4, element(0x04, std::string(1 << 20, 'x'))), true},
      {"1 MiB nested 58 deep", nested(58, element(0x04, std::string(1 << 20, 'x'))), false},
      {"an entry with 10,000 values", element(0x30, element(0x04, "cn=g") + element(0x30, values)), true},
      {"a filter of 10,000 OR branches", element(0xA1, branches), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = DecodePacket(c.message);
    EXPECT_EQ(p.has_value(), c.decodes) << (p ? "" : p.error().Message);
    // error() may only be read when decoding failed, so a message that wrongly decodes is reported
    // above and skipped here.
    if (!c.decodes && !p) {
      EXPECT_EQ(p.error().Kind, ReadErrorKind::TooLarge);
    }
  }
}

TEST(DecodeBudget, TheFourMebibyteSearchOfEmptyElementsIsRefused) {
  // A search whose attribute list holds 2,097,121 empty OCTET STRINGs (4 MiB).
  std::string message = testhex::FromHex(
      "30 83 3f ff ff 02 01 01 63 83 3f ff f7 04 11 64 63 3d 65 78 61 6d 70 6c 65 2c 64 63 3d 63 6f 6d"
      "0a 01 02 0a 01 00 02 01 00 02 01 00 01 01 00 a3 0c 04 03 75 69 64 04 05 61 6c 69 63 65 30 83 3f ff c2");
  // 2,097,121 copies of two octets are 4,194,242, the length 3f ff c2 that ends the header above.
  message += repeated(testhex::FromHex("04 00"), 2097121);
  // Framing must accept the message first: its declared content, 3f ff ff, is within the size
  // limit, so the refusal below comes from decoding and not from the length.
  ASSERT_EQ(FrameElement({reinterpret_cast<const uint8_t*>(message.data()), message.size()},
                         DefaultMaxElementSize)
                .status,
            Frame::Complete);
  auto p = DecodePacket(message);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Kind, ReadErrorKind::TooLarge);
}

}  // namespace
}  // namespace ber
