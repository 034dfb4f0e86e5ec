/*
 * Checks how controls are encoded, decoded, searched for and printed, mostly against BER octets
 * spelled out in hex. Received octets go through decodeHex, which reads one element and decodes it
 * to a control; expectString and expectPaging then check by dynamic cast which class came back
 * before they compare its fields. The paging type is the strict one: a malformed paging control is
 * refused, while other types fall back to a ControlString. The nested lengths in the hex strings
 * depend on each other, so changing a value means recounting every header around it.
 */
#include "ldap/control/control.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ber/element.h"
#include "ber/writer.h"
#include "tests/support/hex.h"

namespace ldap {
namespace {

using testhex::FromHex;
// Golden strings here are written in lower-case hex.
std::string ToHex(std::string_view octets) { return testhex::ToHex(octets, testhex::HexCase::Lower); }

// "1.2.840.113556.1.4.319" as an octet string element, and "1.2.3".
const std::string pagingType = "04 16 31 2e 32 2e 38 34 30 2e 31 31 33 35 35 36 2e 31 2e 34 2e 33 31 39";
const std::string type123 = "04 05 31 2e 32 2e 33";

// Copies by the view's length, so cookies may hold zero octets.
ber::Octets octets(std::string_view s) { return ber::Octets(s.begin(), s.end()); }

// Returns null after recording a failure, because ASSERT macros can't be used in a function that
// returns a value. The octets stay in a named local so that they outlive the element read from
// them.
ControlPtr decodeHex(const std::string& hex) {
  const std::string octets = FromHex(hex);
  auto element = ber::ReadElement(octets);
  EXPECT_TRUE(element);
  if (!element) return nullptr;
  auto control = DecodeControl(*element);
  EXPECT_TRUE(control) << control.error();
  return control ? *control : nullptr;
}

// The cast gives null both for a null control and for one of another class, so a single assertion
// covers the two. ASSERT leaves only this helper; the caller's loop goes on to its next case.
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
  // Criticality is left out when false and written as 01 when true. The type element takes 7
  // octets, so the sequence lengths are 7 + 2 = 09, then 7 + 3 + 2 = 0c with the BOOLEAN, and 0d
  // with a value of one octet.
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
}

TEST(Control, PagingControlGoldenOctetsBothWays) {
  // The size is a signed BER INTEGER in its shortest form. 100 fits in one octet, 64, but 200
  // needs 00 c8, since c8 alone would read as -56. The binary cookie is built with an explicit
  // length because a plain literal would end at its first zero octet.
  struct Case {
    const char* name;
    uint32_t size;
    std::string cookie;
    std::string hex;
  } cases[] = {
      {"first page", 100, "", "30 21 " + pagingType + " 04 07 30 05 02 01 64 04 00"},
      {"size 200", 200, "", "30 22 " + pagingType + " 04 08 30 06 02 02 00 c8 04 00"},
      {"size 500 with cookie", 500, "ab", "30 24 " + pagingType + " 04 0a 30 08 02 02 01 f4 04 02 61 62"},
      {"largest size, binary cookie", 2147483647u, std::string("\x00\xff\x00\xff", 4),
       "30 28 " + pagingType + " 04 0e 30 0c 02 04 7f ff ff ff 04 04 00 ff 00 ff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ControlPaging control(c.size);
    control.SetCookie(octets(c.cookie));
    EXPECT_EQ(ToHex(control.Encode()->Bytes()), c.hex);
    expectPaging(decodeHex(c.hex), c.size, c.cookie);
  }
  // The value element holds the inner sequence as its child, for dumps.
  auto encoded = ControlPaging(5, octets("k")).Encode();
  // The two children are the type and the value, as a criticality of false adds no element. Below
  // the value come the inner sequence and then its size and cookie.
  ASSERT_EQ(encoded->Children.size(), 2u);
  const auto& value = *encoded->Children[1];
  ASSERT_EQ(value.Children.size(), 1u);
  ASSERT_EQ(value.Children[0]->Children.size(), 2u);
  const auto& cookie = *value.Children[0]->Children[1];
  EXPECT_EQ(cookie.Value, ber::Value(octets("k")));
}

TEST(Control, DecodesReceivedControls) {
  // A paging control sent with a criticality: size and cookie come from the third child.
  expectPaging(decodeHex("30 27 " + pagingType + " 01 01 ff 04 0a 30 08 02 02 01 f4 04 02 61 62"), 500, "ab");
  // A size written longer than it needs to be.
  expectPaging(decodeHex("30 23 " + pagingType + " 04 09 30 07 02 03 00 00 07 04 00"), 7, "");
  // A received BOOLEAN is true as ff, not only as the 01 that Encode writes.
  expectString(decodeHex("30 0d " + type123 + " 01 01 ff 04 01 78"), "1.2.3", true, "x");
  // With only two children and a string as the second, that second one is the value and
  // criticality is false.
  expectString(decodeHex("30 0a " + type123 + " 04 01 78"), "1.2.3", false, "x");
  // An explicit false is accepted on input, though Encode leaves it out.
  expectString(decodeHex("30 0d " + type123 + " 01 01 00 04 01 78"), "1.2.3", false, "x");
}

// Whatever the parts of a control of another type than paging, decoding gives a
// control: malformed ones a ControlString with the type (when one could be read)
// and an empty value.
TEST(Control, DecodesMalformedControlsAsStringControls) {
  const std::string paging(ControlTypePaging);
  // What could be read is kept: a BOOLEAN in second place sets the criticality even if the value
  // is absent or of the wrong kind, and a second child of another kind leaves it false. Only a
  // universal, primitive octet string counts as a value, so the constructed 30 and the
  // context-class 80 both give an empty one.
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectString(decodeHex(c.hex), c.type, c.criticality, "");
  }
}

// One rule for server and client: a paging value other than SEQUENCE { INTEGER
// (0..maxInt), OCTET STRING } is refused, whatever reads it.
TEST(Control, RefusesMalformedPagingValues) {
  // The size cases sit at the edges of the allowed range. ff is -1, and 00 80 00 00 00 is
  // 2147483648, one above maxInt. The size of nine octets has the value 7 but is refused for its
  // length, whereas 00 00 07 in three octets is accepted in DecodesReceivedControls. An ENUMERATED
  // is refused although its content octet is the same as an INTEGER's.
  struct Case {
    const char* name;
    std::string value;  // the control value's octets
    std::string_view why;
  } cases[] = {
      {"not an element", "78", "paging value does not decode"},
      {"empty", "", "paging value does not decode"},
      {"primitive", "02 01 05", "paging value is not a sequence of two"},
      {"sequence without cookie", "30 03 02 01 05", "paging value is not a sequence of two"},
      {"sequence of three", "30 07 02 01 05 04 00 04 00", "paging value is not a sequence of two"},
      {"size not an integer", "30 04 04 00 04 00", "paging size or cookie of the wrong kind"},
      {"size enumerated", "30 05 0a 01 05 04 00", "paging size or cookie of the wrong kind"},
      {"size empty", "30 04 02 00 04 00", "paging size or cookie of the wrong kind"},
      {"size negative", "30 05 02 01 ff 04 00", "paging size or cookie of the wrong kind"},
      {"size above maxInt", "30 09 02 05 00 80 00 00 00 04 00", "paging size or cookie of the wrong kind"},
      {"size of nine octets", "30 0d 02 09 00 00 00 00 00 00 00 00 07 04 00",
       "paging size or cookie of the wrong kind"},
      {"cookie not an octet string", "30 06 02 01 05 02 01 05", "paging size or cookie of the wrong kind"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string value = FromHex(c.value);
    auto decoded = DecodePagingValue(value);
    ASSERT_FALSE(decoded);
    // The reason is compared exactly, so rewording a message in the decoder means changing this
    // table too.
    EXPECT_EQ(decoded.error(), c.why);
    // The same refusal through a whole control, with or without a criticality.
    for (const std::string& criticality : {std::string(), std::string("\x01\x01\xff", 3)}) {
      std::string control;
      // The parts are put together first because the sequence header needs their total length.
      ber::AppendOctetString(control, ber::TagOctetString, ControlTypePaging);
      control += criticality;
      ber::AppendOctetString(control, ber::TagOctetString, value);
      std::string element;
      ber::AppendHeader(element, ber::ClassUniversal | ber::TypeConstructed | ber::TagSequence, control.size());
      element += control;
      auto read = ber::ReadElement(element);
      // The framing is valid even when the value is not: the bad octets are wrapped in an octet
      // string. The refusal therefore has to come from DecodeControl.
      ASSERT_TRUE(read);
      auto whole = DecodeControl(*read);
      ASSERT_FALSE(whole);
      EXPECT_EQ(whole.error(), c.why);
    }
  }
  // A paging control of the wrong shape: no value, or a criticality that is not a BOOLEAN.
  for (const std::string& hex : {"30 18 " + pagingType, "30 1b " + pagingType + " 01 01 ff",
                                 "30 1d " + pagingType + " 81 01 ff 04 00"}) {
    SCOPED_TRACE(hex);
    const std::string octets = FromHex(hex);
    auto read = ber::ReadElement(octets);
    ASSERT_TRUE(read);
    // With another type these shapes would decode to a ControlString with an empty value; the
    // paging type makes them errors.
    EXPECT_FALSE(DecodeControl(*read));
  }
}

TEST(Control, DecodesEachControlOfAList) {
  // The list is a constructed element tagged a0, whose length 2f is 47: 12 octets for the string
  // control and 35 for the paging one.
  const std::string good = "a0 2f 30 0a " + type123 + " 04 01 78 30 21 " + pagingType + " 04 07 30 05 02 01 64 04 00";
  const std::string goodOctets = FromHex(good);
  auto list = ber::ReadElement(goodOctets);
  ASSERT_TRUE(list);
  auto controls = DecodeControls(*list);
  ASSERT_TRUE(controls);
  ASSERT_EQ(controls->size(), 2u);
  expectString((*controls)[0], "1.2.3", false, "x");
  expectPaging((*controls)[1], 100, "");

  // Differs from the good list only in the size octet, 9c for 64, which reads as -100. One refused
  // control fails the whole list, even though the control before it is sound.
  const std::string bad = "a0 2f 30 0a " + type123 + " 04 01 78 30 21 " + pagingType + " 04 07 30 05 02 01 9c 04 00";
  const std::string badOctets = FromHex(bad);
  auto badList = ber::ReadElement(badOctets);
  ASSERT_TRUE(badList);
  EXPECT_FALSE(DecodeControls(*badList));
}

TEST(Control, TextForms) {
  // An unknown type has no name to show, which leaves two spaces before the bracket. A string
  // control prints its value as it is, while a cookie is quoted: a quote and a backslash each get
  // a backslash, and the octet 01 becomes \x01.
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
  // The list opens with a null entry, which the search must skip, and holds two controls of the
  // paging type to show that the first one wins, whatever its class.
  const std::vector<ControlPtr> controls = {nullptr, other, pagingAsString, paging};
  EXPECT_EQ(FindControl(controls, ControlTypePaging), pagingAsString);
  EXPECT_EQ(FindControl(controls, "1.2.3"), other);
  // Types match as whole strings: neither a prefix nor a trailing space is tolerated.
  EXPECT_EQ(FindControl(controls, "1.2"), nullptr);
  EXPECT_EQ(FindControl(controls, "1.2.3 "), nullptr);
  EXPECT_EQ(FindControl({}, "1.2.3"), nullptr);

  // An empty list still encodes as an element, a0 with length 0.
  EXPECT_EQ(ToHex(encodeControls({})->Bytes()), "a0 00");
  auto list = encodeControls({other, paging});
  EXPECT_EQ(ToHex(list->Bytes()), "a0 32 30 0d " + type123 + " 01 01 01 04 01 78 30 21 " + pagingType +
                                      " 04 07 30 05 02 01 64 04 00");
}

}  // namespace
}  // namespace ldap
