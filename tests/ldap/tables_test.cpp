// Code tables and reading the result of a response.
#include <gtest/gtest.h>

#include <functional>

#include "ber/packet.h"
#include "ber/read.h"
#include "ldap/error.h"
#include "ldap/ldap.h"
#include "tests/support/hex.h"

namespace {

using namespace ldap;
using testhex::FromHex;

// Counts the keys that have a text, with both ends of the range included. The counter is an int,
// so a range up to 255 ends; an eight-bit counter would wrap to 0 and loop forever.
size_t entries(const std::function<std::string_view(int)>& map, int from, int to) {
  size_t n = 0;
  for (int k = from; k <= to; ++k) n += !map(k).empty();
  return n;
}

TEST(Tables, SizesAndTexts) {
  EXPECT_EQ(entries([](int k) { return ApplicationMap(static_cast<uint8_t>(k)); }, 0, 255), 20u);
  EXPECT_EQ(entries([](int k) { return LDAPResultCodeMap(static_cast<uint8_t>(k)); }, 0, 255), 39u);
  EXPECT_EQ(entries([](int k) { return FilterMap(static_cast<uint8_t>(k)); }, 0, 255), 10u);
  // Scope and deref keys are passed uncut, so the range also covers negative keys and keys above
  // 255. If they were cut to eight bits, 256 would be looked up as 0 and counted twice.
  EXPECT_EQ(entries([](int k) { return ScopeMap(k); }, -5, 300), 3u);
  EXPECT_EQ(entries([](int k) { return DerefMap(k); }, -5, 300), 4u);
  EXPECT_EQ(entries([](int k) { return ber::TagMap(static_cast<uint8_t>(k)); }, 0, 255), 29u);

  EXPECT_EQ(ApplicationMap(ApplicationSearchResultReference), "Search Result Reference");
  EXPECT_EQ(ApplicationMap(ApplicationModifyDNRequest), "Modify DN Request");
  EXPECT_EQ(LDAPResultCodeMap(14), "Sasl Bind In Progress");
  EXPECT_EQ(LDAPResultCodeMap(71), "Affects Multiple DSAs");
  EXPECT_EQ(LDAPResultCodeMap(ResultNetwork), "");
  EXPECT_EQ(FilterMap(FilterExtensibleMatch), "Extensible Match");
  EXPECT_EQ(ScopeMap(ScopeWholeSubtree), "Whole Subtree");
  EXPECT_EQ(DerefMap(DerefFindingBaseObj), "DerefFindingBaseObj");
  EXPECT_EQ(ControlTypeMap("1.2.840.113556.1.4.319"), "Paging");
  // One more digit after a known identifier gives no text, so the lookup has to compare the whole
  // string and not a prefix.
  EXPECT_EQ(ControlTypeMap("1.2.840.113556.1.4.3190"), "");
  EXPECT_EQ(ber::ClassMap(ber::ClassPrivate), "Private");
  EXPECT_EQ(ber::TypeMap(ber::TypePrimitive), "Primative");
  EXPECT_EQ(ber::TagMap(ber::TagSet), "Set and Set OF");
  EXPECT_EQ(ber::TagMap(30), "BMP String");
}

TEST(ResultCode, OfResponses) {
  // In the first message 30 0C opens the sequence, 02 01 01 is message ID 1, and 61 07 is a
  // constructed application operation holding 0A 01 31 (code 0x31 = 49) and two empty strings. The
  // description comes from the third child, as 62 61 64 gives "bad". A code of 01 31 is 305 and
  // keeps only 0x31. An operation of another class, without exactly three children, or with the
  // wrong kind of code or text gives ResultNetwork.
  const struct {
    const char* name;
    const char* message;
    uint64_t code;
    const char* description;
  } cases[] = {
      {"bind response 49", "30 0C 02 01 01 61 07 0A 01 31 04 00 04 00", 49, ""},
      {"search done with text", "30 0F 02 01 02 65 0A 0A 01 00 04 00 04 03 62 61 64", 0, "bad"},
      {"code above 255 keeps its low octet", "30 0D 02 01 01 61 08 0A 02 01 31 04 00 04 00", 0x31, ""},
      {"integer instead of enumerated", "30 0C 02 01 01 61 07 02 01 20 04 00 04 00", 32, ""},
      {"single child", "30 03 02 01 01", ResultNetwork, "Invalid packet format"},
      {"four children (referral)", "30 10 02 01 01 61 0B 0A 01 0A 04 00 04 00 A3 02 04 00", ResultNetwork,
       "Invalid packet format"},
      {"primitive operation", "30 05 02 01 01 42 00", ResultNetwork, "Invalid packet format"},
      {"universal operation", "30 0C 02 01 01 30 07 0A 01 31 04 00 04 00", ResultNetwork, "Invalid packet format"},
      {"code not a number", "30 0C 02 01 01 61 07 04 01 31 04 00 04 00", ResultNetwork, "Invalid packet format"},
      {"message not a string", "30 0C 02 01 01 61 07 0A 01 31 04 00 80 00", ResultNetwork, "Invalid packet format"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = ber::DecodePacket(FromHex(c.message));
    // Every row has to decode as BER, even those with the wrong shape, so that a failure below
    // comes from reading the result and not from the decoder.
    ASSERT_TRUE(p);
    const ResultCodeAndMessage got = getLDAPResultCode(**p);
    EXPECT_EQ(got.Code, c.code);
    EXPECT_EQ(got.Description, c.description);
  }
  // Trees built in code may hold null references; they read as the wrong shape.
  ber::Packet broken;
  broken.Children = {nullptr, nullptr};
  EXPECT_EQ(getLDAPResultCode(broken).Code, ResultNetwork);
}

}  // namespace
