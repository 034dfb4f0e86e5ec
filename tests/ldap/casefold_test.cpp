/*
 * Checks ToLower against a table of exact octet strings, then checks EqualFold against ToLower
 * over pairs from a word list. The second test takes ToLower as its reference, so a wrong mapping
 * shows in the first test and a disagreement between the two functions in the second.
 */
#include "ldap/casefold.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ldap {
namespace {

// Invalid octets are copied unchanged and mapping resumes after them: C0 AF 41 becomes C0 AF 61.
// Some literals are split in two because a hex escape would otherwise swallow a following letter
// such as B. The NUL case passes its length, or the string would end at the NUL.
TEST(ToLower, MapsEachCodePointAndKeepsInvalidOctets) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"empty", "", ""},
      {"ascii", "ObjectClass=PosixAccount-09 @[`{", "objectclass=posixaccount-09 @[`{"},
      {"latin1", "\xC3\x89LAN \xC3\x96", "\xC3\xA9lan \xC3\xB6"},                  // ÉLAN Ö
      {"greek", "\xCE\xA3\xCE\x9F\xCE\xA6", "\xCF\x83\xCE\xBF\xCF\x86"},           // ΣΟΦ
      {"cyrillic", "\xD0\x98\xD0\xB2\xD0\xB0\xD0\x9D", "\xD0\xB8\xD0\xB2\xD0\xB0\xD0\xBD"},
      {"kelvin sign shrinks to ascii", "\xE2\x84\xAA", "k"},
      {"dotted capital I is simple-mapped", "\xC4\xB0", "i"},
      {"sharp s has no simple upper pair", "\xC3\x9F", "\xC3\x9F"},
      {"capital sharp s", "\xE1\xBA\x9E", "\xC3\x9F"},
      {"four-octet deseret", "\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},
      {"stray continuation", "A\x80" "B", "a\x80" "b"},
      {"lone lead at end", "A\xC3", "a\xC3"},
      {"cut three-octet", "\xE2\x84" "A", "\xE2\x84" "a"},
      {"overlong slash", "\xC0\xAF" "A", "\xC0\xAF" "a"},
      {"surrogate", "\xED\xA0\x80" "A", "\xED\xA0\x80" "a"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "\xF4\x90\x80\x80"},
      {"0xFF", "\xFF" "Z", "\xFF" "z"},
      {"nul kept", std::string("A\0B", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ToLower(c.in), c.want);
  }
}

// EqualFold must agree with comparing the lower-cased strings, including where
// lower-casing changes the length or meets invalid octets.
TEST(EqualFold, AgreesWithToLower) {
  const std::vector<std::string> words = {
      "", "a", "A", "uid", "UID", "uidx", "k", "K", "\xE2\x84\xAA", "\xE2\x84\xAA" "x",
      "i", "\xC4\xB0", "\xC3\xA9", "\xC3\x89", "\xC3", "\xC3\xC3", "\x80", "\xE2\x84",
      "objectClass", "OBJECTCLASS", "objectclasS\xC3\x89", "objectclass\xC3\xA9",
      "\xC0\xAF", "/", "\xFF", "\xEF\xBF\xBF",
  };
  // Takes both orders of each pair and each word with itself: 26 words give 676 comparisons.
  for (const auto& a : words) {
    for (const auto& b : words) {
      SCOPED_TRACE(testing::PrintToString(a) + " vs " + testing::PrintToString(b));
      EXPECT_EQ(EqualFold(a, b), ToLower(a) == ToLower(b));
    }
  }
  EXPECT_TRUE(EqualFold("PosixAccount", "posixaccount"));
  // Five octets match three here, so unequal lengths alone cannot rule out a match.
  EXPECT_TRUE(EqualFold("ke\xE2\x84\xAA", "KEK"));
  EXPECT_FALSE(EqualFold("posixAccount", "posixAccounts"));
}

}  // namespace
}  // namespace ldap
