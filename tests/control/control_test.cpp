#include "ldap/control/control.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ber/read.h"
#include "tests/support/hex.h"

namespace ldap {
namespace {

using testhex::FromHex;
// Golden strings here are written in lower-case hex.
std::string ToHex(std::string_view octets) { return testhex::ToHex(octets, testhex::HexCase::Lower); }

// "1.2.840.113556.1.4.319" as an octet string element, and "1.2.3".
const std::string pagingType = "04 16 31 2e 32 2e 38 34 30 2e 31 31 33 35 35 36 2e 31 2e 34 2e 33 31 39";
const std::string type123 = "04 05 31 2e 32 2e 33";

ber::Octets octets(std::string_view s) { return ber::Octets(s.begin(), s.end()); }

ControlPtr decodeHex(const std::string& hex, ber::PacketPtr* keep = nullptr) {
  auto decoded = ber::DecodePacket(FromHex(hex));
  EXPECT_TRUE(decoded);
  if (!decoded) return nullptr;
  if (keep) *keep = *decoded;
  return DecodeControl(**decoded);
}

void expectString(const ControlPtr& control, const std::string& type, bool criticality,
                  const std::string& value) {
  auto string = std::dynamic_pointer_cast<ControlString>(control);
  ASSERT_NE(string, nullptr) << (control ? control->String() : "null");
  EXPECT_EQ(string->ControlType, type);
  EXPECT_EQ(string->Criticality, criticality);
  EXPECT_EQ(string->ControlValue, value);
}

void expectPaging(const ControlPtr& control, uint32_t size, const std::string& cookie) {
  auto paging = std::dynamic_pointer_cast<ControlPaging>(control);
  ASSERT_NE(paging, nullptr) << (control ? control->String() : "null");
  EXPECT_EQ(paging->PagingSize, size);
  EXPECT_EQ(paging->Cookie, octets(cookie));
}

TEST(Control, StringControlGoldenOctetsBothWays) {
  struct Case {
    const char* name;
    ControlString control;
    std::string hex;
  } cases[] = {
      {"not critical, empty value", {"1.2.3", false, ""}, "30 09 " + type123 + " 04 00"},
      {"critical, empty value", {"1.2.3", true, ""}, "30 0c " + type123 + " 01 01 01 04 00"},
      {"critical with value", {"1.2.3", true, "x"}, "30 0d " + type123 + " 01 01 01 04 01 78"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ToHex(c.control.Encode()->Bytes()), c.hex);
    expectString(decodeHex(c.hex), c.control.ControlType, c.control.Criticality, c.control.ControlValue);
  }
  // A string control of the paging type encodes as given (and decodes as paging).
  EXPECT_EQ(ToHex(ControlString(std::string(ControlTypePaging), false, "v").Encode()->Bytes()),
            "30 1b " + pagingType + " 04 01 76");

  auto encoded = ControlString("1.2.3", true, "x").Encode();
  EXPECT_EQ(encoded->Description, "Control");
  ASSERT_EQ(encoded->Children.size(), 3u);
  EXPECT_EQ(encoded->Children[0]->Description, "Control Type ()");
  EXPECT_EQ(encoded->Children[1]->Description, "Criticality");
  EXPECT_EQ(encoded->Children[2]->Description, "Control Value");
}

TEST(Control, PagingControlGoldenOctetsBothWays) {
  struct Case {
    const char* name;
    uint32_t size;
    std::string cookie;
    std::string hex;
  } cases[] = {
      {"first page", 100, "", "30 21 " + pagingType + " 04 07 30 05 02 01 64 04 00"},
      {"size 200", 200, "", "30 22 " + pagingType + " 04 08 30 06 02 02 00 c8 04 00"},
      {"size 500 with cookie", 500, "ab", "30 24 " + pagingType + " 04 0a 30 08 02 02 01 f4 04 02 61 62"},
      {"largest size, binary cookie", 4294967295u, std::string("\x00\xff\x00\xff", 4),
       "30 29 " + pagingType + " 04 0f 30 0d 02 05 00 ff ff ff ff 04 04 00 ff 00 ff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ControlPaging control(c.size);
    control.SetCookie(octets(c.cookie));
    EXPECT_EQ(ToHex(control.Encode()->Bytes()), c.hex);
    expectPaging(decodeHex(c.hex), c.size, c.cookie);
  }
  auto encoded = ControlPaging(5, octets("k")).Encode();
  ASSERT_EQ(encoded->Children.size(), 2u);
  EXPECT_EQ(encoded->Children[0]->Description, "Control Type (Paging)");
  const auto& value = *encoded->Children[1];
  EXPECT_EQ(value.Description, "Control Value (Paging)");
  ASSERT_EQ(value.Children.size(), 1u);
  EXPECT_EQ(value.Children[0]->Description, "Search Control Value");
  ASSERT_EQ(value.Children[0]->Children.size(), 2u);
  EXPECT_EQ(value.Children[0]->Children[0]->Description, "Paging Size");
  const auto& cookie = *value.Children[0]->Children[1];
  EXPECT_EQ(cookie.Description, "Cookie");
  EXPECT_EQ(cookie.Value, ber::Value(octets("k")));
}

TEST(Control, DecodesReceivedControls) {
  // A paging control sent with a criticality: size and cookie come from the third child.
  expectPaging(decodeHex("30 27 " + pagingType + " 01 01 ff 04 0a 30 08 02 02 01 f4 04 02 61 62"), 500, "ab");
  // The page size is the low 32 bits of a wider integer.
  expectPaging(decodeHex("30 25 " + pagingType + " 04 0b 30 09 02 05 01 00 00 00 07 04 00"), 7, "");
  expectString(decodeHex("30 0d " + type123 + " 01 01 ff 04 01 78"), "1.2.3", true, "x");
  expectString(decodeHex("30 0a " + type123 + " 04 01 78"), "1.2.3", false, "x");
  expectString(decodeHex("30 0d " + type123 + " 01 01 00 04 01 78"), "1.2.3", false, "x");
}

// Whatever the parts, decoding gives a control: malformed ones a ControlString
// with the type (when one could be read) and an empty value.
TEST(Control, DecodesMalformedControlsAsStringControls) {
  const std::string paging(ControlTypePaging);
  struct Case {
    const char* name;
    std::string hex;
    std::string type;
    bool criticality;
  } cases[] = {
      {"empty sequence", "30 00", "", false},
      {"type not a string", "30 05 02 01 05 04 00", "", false},
      {"type only", "30 07 " + type123, "1.2.3", false},
      {"type and criticality only", "30 0a " + type123 + " 01 01 ff", "1.2.3", true},
      {"three children, second not a boolean", "30 0c " + type123 + " 02 01 05 04 00", "1.2.3", false},
      {"three children, value not a string", "30 0e " + type123 + " 01 01 ff 30 02 04 00", "1.2.3", true},
      {"value constructed", "30 0b " + type123 + " 30 02 04 00", "1.2.3", false},
      {"value context-class", "30 0a " + type123 + " 80 01 78", "1.2.3", false},
      {"paging value not an element", "30 1b " + pagingType + " 04 01 78", paging, false},
      {"paging value empty", "30 1a " + pagingType + " 04 00", paging, false},
      {"paging size not an integer", "30 20 " + pagingType + " 04 06 30 04 04 00 04 00", paging, false},
      {"paging sequence without cookie", "30 1f " + pagingType + " 04 05 30 03 02 01 05", paging, false},
      {"paging cookie not an octet string", "30 22 " + pagingType + " 04 08 30 06 02 01 05 02 01 05", paging, false},
      {"paging value primitive", "30 1d " + pagingType + " 04 03 02 01 05", paging, false},
      {"paging type only", "30 18 " + pagingType, paging, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectString(decodeHex(c.hex), c.type, c.criticality, "");
  }
}

// Decoding labels the tree and expands the paging value in place; the element's
// encoding stays as it was and a second call gives the same control.
TEST(Control, DecodingLabelsAndExpandsInPlace) {
  const std::string hex = "30 27 " + pagingType + " 01 01 ff 04 0a 30 08 02 02 01 f4 04 02 61 62";
  ber::PacketPtr element;
  expectPaging(decodeHex(hex, &element), 500, "ab");
  ASSERT_NE(element, nullptr);
  EXPECT_EQ(ToHex(element->Bytes()), hex);
  ASSERT_EQ(element->Children.size(), 3u);
  EXPECT_EQ(element->Children[0]->Description, "Control Type (Paging)");
  EXPECT_EQ(element->Children[1]->Description, "Criticality");
  const auto& value = *element->Children[2];
  EXPECT_EQ(value.Description, "Control Value (Paging)");
  EXPECT_TRUE(std::holds_alternative<std::monostate>(value.Value));
  ASSERT_EQ(value.Children.size(), 1u);
  const auto& sequence = *value.Children[0];
  EXPECT_EQ(sequence.Description, "Search Control Value");
  ASSERT_EQ(sequence.Children.size(), 2u);
  EXPECT_EQ(sequence.Children[0]->Description, "Paging Size");
  EXPECT_EQ(sequence.Children[1]->Description, "Cookie");
  EXPECT_EQ(sequence.Children[1]->Value, ber::Value(octets("ab")));

  expectPaging(DecodeControl(*element), 500, "ab");
  EXPECT_EQ(ToHex(element->Bytes()), hex);

  ber::PacketPtr other;
  expectString(decodeHex("30 0d " + type123 + " 01 01 ff 04 01 78", &other), "1.2.3", true, "x");
  EXPECT_EQ(other->Children[0]->Description, "Control Type ()");
  EXPECT_EQ(other->Children[2]->Description, "Control Value");
}

TEST(Control, TextForms) {
  struct Case {
    const char* name;
    ControlPtr control;
    std::string want;
  } cases[] = {
      {"unknown type", std::make_shared<ControlString>("1.2.3", false, "v"),
       "Control Type:  (\"1.2.3\")  Criticality: false  Control Value: v"},
      {"paging type as a string control", std::make_shared<ControlString>(std::string(ControlTypePaging), true, ""),
       "Control Type: Paging (\"1.2.840.113556.1.4.319\")  Criticality: true  Control Value: "},
      {"paging", std::make_shared<ControlPaging>(100, octets(std::string("a\"b\\\x01", 5))),
       "Control Type: Paging (\"1.2.840.113556.1.4.319\")  Criticality: false  PagingSize: 100  "
       "Cookie: \"a\\\"b\\\\\\x01\""},
      {"paging, empty cookie", std::make_shared<ControlPaging>(0),
       "Control Type: Paging (\"1.2.840.113556.1.4.319\")  Criticality: false  PagingSize: 0  Cookie: \"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.control->String(), c.want);
  }
  EXPECT_EQ(ControlPaging().GetControlType(), "1.2.840.113556.1.4.319");
  EXPECT_EQ(ControlString("1.2.3", false, "").GetControlType(), "1.2.3");
}

TEST(Control, FindsAndEncodesLists) {
  auto pagingAsString = std::make_shared<ControlString>(std::string(ControlTypePaging), false, "");
  auto paging = std::make_shared<ControlPaging>(100);
  auto other = std::make_shared<ControlString>("1.2.3", true, "x");
  const std::vector<ControlPtr> controls = {nullptr, other, pagingAsString, paging};
  EXPECT_EQ(FindControl(controls, ControlTypePaging), pagingAsString);
  EXPECT_EQ(FindControl(controls, "1.2.3"), other);
  EXPECT_EQ(FindControl(controls, "1.2"), nullptr);
  EXPECT_EQ(FindControl(controls, "1.2.3 "), nullptr);
  EXPECT_EQ(FindControl({}, "1.2.3"), nullptr);

  EXPECT_EQ(ToHex(encodeControls({})->Bytes()), "a0 00");
  auto list = encodeControls({other, paging});
  EXPECT_EQ(list->Description, "Controls");
  EXPECT_EQ(ToHex(list->Bytes()), "a0 32 30 0d " + type123 + " 01 01 01 04 01 78 30 21 " + pagingType +
                                      " 04 07 30 05 02 01 64 04 00");
}

}  // namespace
}  // namespace ldap
