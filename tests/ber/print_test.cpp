// Tree and hex dumps and the quoting they use, byte for byte.
#include <gtest/gtest.h>

#include "ber/print.h"
#include "ber/read.h"
#include "tests/support/hex.h"

namespace {

using namespace ber;
using testhex::FromHex;

// Compares the printed forms of packets, octets and values with exact expected text, spelling
// included. PrintPacket and PrintBytes write to standard output, which is captured around the
// call, while FormatPacket, FormatBytes and ValueText return strings that are compared directly.
// Labels are looked up by a packet's address, so a label belongs to one node and not to a kind of
// element.
TEST(Print, OneElement) {
  auto id = NewInteger(ClassUniversal, TypePrimitive, TagInteger, 5);
  testing::internal::CaptureStdout();
  PrintPacket(*id, Labels{{id.get(), "MessageID"}});
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "MessageID: (Universal, Primative, Integer) Len=1 \"5\"\n");
}

TEST(Print, Tree) {
  Labels labels;
  // Registers the label under the node's address and hands the same pointer back, so a node can be
  // labelled while it is being appended. The tree keeps the node alive, and with it the address.
  auto labelled = [&labels](PacketPtr p, const char* label) {
    labels[p.get()] = label;
    return p;
  };
  auto message = labelled(Encode(ClassUniversal, TypeConstructed, TagSequence, {}), "LDAP Request");
  message->AppendChild(labelled(NewInteger(ClassUniversal, TypePrimitive, TagInteger, 1), "MessageID"));
  auto bind = labelled(Encode(ClassApplication, TypeConstructed, 0, {}), "Bind Request");
  bind->AppendChild(labelled(NewInteger(ClassUniversal, TypePrimitive, TagInteger, 3), "Version"));
  bind->AppendChild(labelled(NewString(ClassUniversal, TypePrimitive, TagOctetString, "cn=\"a\""), "User Name"));
  bind->AppendChild(labelled(NewString(ClassContext, TypePrimitive, 0, "pw"), "Password"));
  message->AppendChild(bind);
  message->AppendChild(NewBoolean(ClassUniversal, TypePrimitive, TagBoolean, false));
  // Encode writes no content for this tag, so the dump shows Len=0 beside the value [1 2 255]: the
  // length comes from the encoded data and the text from the value.
  auto cookie = Encode(ClassUniversal, TypePrimitive, 22, Octets{1, 2, 255});
  message->AppendChild(cookie);
  // Len counts content without the element's own header. The bind holds 3 + 8 + 4 = 15 octets, and
  // the message 3 + 17 + 3 + 2 = 25.
  EXPECT_EQ(FormatPacket(*message, labels),
            "LDAP Request: (Universal, Constructed, Sequence and Sequence of) Len=25 \"<nil>\"\n"
            " MessageID: (Universal, Primative, Integer) Len=1 \"1\"\n"
            " Bind Request: (Application, Constructed, 0x00) Len=15 \"<nil>\"\n"
            "  Version: (Universal, Primative, Integer) Len=1 \"3\"\n"
            "  User Name: (Universal, Primative, Octet String) Len=6 \"cn=\\\"a\\\"\"\n"
            "  Password: (Context, Primative, 0x00) Len=2 \"pw\"\n"
            " (Universal, Primative, Boolean) Len=1 \"false\"\n"
            " (Universal, Primative, IA5 String) Len=0 \"[1 2 255]\"\n");
  // Tags without a universal name print empty; other classes print the number.
  auto odd = DecodePacket(FromHex("30 06 0F 00 FE 00 9F 00"));
  ASSERT_TRUE(odd);
  // The low five bits are taken as the tag even when they are all set: 9F prints as 0x1F, and the
  // 00 after it is the length.
  EXPECT_EQ(FormatPacket(**odd),
            "(Universal, Constructed, Sequence and Sequence of) Len=6 \"<nil>\"\n"
            " (Universal, Primative, ) Len=0 \"<nil>\"\n"
            " (Private, Constructed, 0x1E) Len=0 \"<nil>\"\n"
            " (Context, Primative, 0x1F) Len=0 \"<nil>\"\n");
}

TEST(Print, HexDump) {
  std::string thirty;
  for (int i = 0; i < 30; ++i) thirty.push_back(static_cast<char>(i));
  testing::internal::CaptureStdout();
  PrintBytes(thirty, "  ");
  // A row holds 30 octets with their numbers, counted from one, beneath. Input that ends exactly
  // at a row's end is followed by an empty pair of lines, the same pair that empty input gives.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "  00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10 11 12 13 14 15 16 17 18 19 1a 1b 1c 1d \n"
            "  01 02 03 04 05 06 07 08 09 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25 26 27 28 29 30 \n\n"
            "  \n  \n\n");
  EXPECT_EQ(FormatBytes("", ">"), ">\n>\n\n");
  EXPECT_EQ(FormatBytes("\xff\x10", ""), "ff 10 \n01 02 \n\n");
  // Octet numbers count modulo 100.
  const std::string dump = FormatBytes(std::string(101, 'A'), "");
  // 101 octets fill three rows of 30, so the last row holds numbers 91 to 101, the final two
  // printed as 00 and 01.
  EXPECT_NE(dump.find("\n91 92 93 94 95 96 97 98 99 00 01 \n\n"), std::string::npos) << dump;
}

TEST(Print, ValueTexts) {
  EXPECT_EQ(ValueText({}), "<nil>");
  EXPECT_EQ(ValueText(true), "true");
  // The largest uint64_t would print as -1 if it passed through a signed type.
  EXPECT_EQ(ValueText(uint64_t{18446744073709551615u}), "18446744073709551615");
  EXPECT_EQ(ValueText(std::string("x y")), "x y");
  EXPECT_EQ(ValueText(Octets{}), "[]");
  EXPECT_EQ(ValueText(Octets{0, 10}), "[0 10]");
}

}  // namespace
