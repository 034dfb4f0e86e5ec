/*
 * Checks the normal form of distinguished names and the scope test on them. NormalizeDN gives one
 * spelling to names that mean the same, SplitDN gives the same form cut into its RDNs, and
 * NormalizeDNValue gives the form of a single raw value. InScope takes names in any spelling, so
 * its table mixes case, spacing and RDN order to show that it compares normal forms and not the
 * text as given.
 */
#include "ldap/dn.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ldap/ldap.h"

namespace ldap {
namespace {

TEST(DN, Normalizes) {
  struct Case {
    const char* dn;
    const char* want;  // nullptr: malformed
  } cases[] = {
      {"cn=alice,ou=staff,dc=example,dc=com", "cn=alice,ou=staff,dc=example,dc=com"},
      {"CN=Alice,OU=Staff,DC=Example,DC=com", "cn=alice,ou=staff,dc=example,dc=com"},
      {"cn = alice , ou=staff,  dc=example ,dc = com  ", "cn=alice,ou=staff,dc=example,dc=com"},
      {"cn=Alice Smith,dc=com", "cn=alice smith,dc=com"},
      {"cn=\xC3\x89LAN,dc=com", "cn=\xC3\xA9lan,dc=com"},
      {"", ""},
      {"   ", ""},
      // Escapes: resolved, then written back one way only.
      {"cn=Smith\\, John,dc=com", "cn=smith\\, john,dc=com"},
      {"cn=Smith\\2C John,dc=com", "cn=smith\\, john,dc=com"},
      {"cn=\\41lice,dc=com", "cn=alice,dc=com"},
      {"cn=a\\=b,dc=com", "cn=a=b,dc=com"},
      {"cn=a=b,dc=com", "cn=a=b,dc=com"},
      {"cn=\\#1,dc=com", "cn=\\#1,dc=com"},
      {"cn=a#1,dc=com", "cn=a#1,dc=com"},
      {"cn=\\ a\\ ,dc=com", "cn=\\ a\\ ,dc=com"},
      {"cn=a\\20 ,dc=com", "cn=a\\ ,dc=com"},
      {"cn=a\\00b,dc=com", "cn=a\\00b,dc=com"},
      {"cn=a\\2b\\3c\\3e\\3b\\22\\5c,dc=com", "cn=a\\+\\<\\>\\;\\\"\\\\,dc=com"},
      // Multi-valued RDNs in one order.
      {"uid=b+cn=a,dc=com", "cn=a+uid=b,dc=com"},
      {"CN=a + UID=b,dc=com", "cn=a+uid=b,dc=com"},
      {"cn=a\\+uid=b,dc=com", "cn=a\\+uid=b,dc=com"},
      // Empty values (an account whose primary group is missing) and hex values.
      {"cn=bob,ou=,dc=com", "cn=bob,ou=,dc=com"},
      {"cn=#04024869,dc=com", "cn=#04024869,dc=com"},
      {"cn=#0402AbCd,dc=com", "cn=#0402abcd,dc=com"},
      {"2.5.4.3=alice,dc=com", "2.5.4.3=alice,dc=com"},
      {"x-Custom1=a", "x-custom1=a"},
      // Malformed.
      {"alice,dc=com", nullptr},
      {"cn=a,,dc=com", nullptr},
      {"cn=a,dc=com,", nullptr},
      {",dc=com", nullptr},
      {"cn=a+,dc=com", nullptr},
      {"=a,dc=com", nullptr},
      {"1cn=a", nullptr},
      {"2.5..4=a", nullptr},
      {"2.5.4.=a", nullptr},
      {"c n=a", nullptr},
      {"cn=a\\", nullptr},
      {"cn=a\\x,dc=com", nullptr},
      {"cn=a\\4", nullptr},
      {"cn=a;dc=com", nullptr},
      {"cn=\"a\",dc=com", nullptr},
      {"cn=<a>", nullptr},
      {"cn=#,dc=com", nullptr},
      {"cn=#123,dc=com", nullptr},
      {"cn=#12zz,dc=com", nullptr},
      {"cn=#12 x,dc=com", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dn);
    auto got = NormalizeDN(c.dn);
    if (!c.want) {
      // The value is printed only when the check fails, which is when there is one to print.
      EXPECT_FALSE(got) << *got;
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want);
    // The normal form is its own normal form.
    EXPECT_EQ(NormalizeDN(*got), got);
  }
  // The escaped comma does not split the name and the plus keeps both parts in one RDN, so two
  // elements come back.
  auto rdns = SplitDN("CN=Smith\\, John+UID=js, dc=Example");
  ASSERT_TRUE(rdns);
  EXPECT_EQ(*rdns, (std::vector<std::string>{"cn=smith\\, john+uid=js", "dc=example"}));
  // The empty name is valid and has no RDNs, which differs from the failure returned for a
  // malformed one.
  EXPECT_EQ(SplitDN(""), std::vector<std::string>{});
  EXPECT_FALSE(SplitDN("cn=a,"));
  // A raw value becomes what follows "type=" in a normalized RDN.
  EXPECT_EQ(NormalizeDNValue("Smith, John"), "smith\\, john");
  // Once the leading space is escaped the # is no longer the first character, so it needs no
  // escape of its own. In the next line it comes first and gets one.
  EXPECT_EQ(NormalizeDNValue(" #x "), "\\ #x\\ ");
  EXPECT_EQ(NormalizeDNValue("#x"), "\\#x");
  EXPECT_EQ(NormalizeDNValue(""), "");
  // A NUL inside the view is refused whatever follows it.
  EXPECT_FALSE(NormalizeDN(std::string_view("cn=a\0b,dc=com", 13)));
}

// Scope depends on whole RDNs matched from the right. The base object scope needs the same name,
// the single level scope exactly one RDN more than the base, and the subtree scope any number
// more, including none. So cn=alice,ou=staff,dc=example,dc=com, with four RDNs, is one level under
// the three of ou=staff,dc=example,dc=com but not under the two of dc=example,dc=com. The empty
// base is the root, with no RDNs, so dc=com is one level below it.
TEST(DN, InScope) {
  constexpr int base = ScopeBaseObject;
  constexpr int one = ScopeSingleLevel;
  constexpr int sub = ScopeWholeSubtree;
  struct Case {
    int scope;
    const char* entry;
    const char* base;
    bool want;
  } cases[] = {
      {base, "cn=alice,ou=staff,dc=example,dc=com", "CN=Alice, OU=Staff,DC=Example,DC=com", true},
      {base, "cn=alice,ou=staff,dc=example,dc=com", "ou=staff,dc=example,dc=com", false},
      {base, "", "", true},
      {base, "dc=com", "", false},
      {one, "cn=alice,ou=staff,dc=example,dc=com", "ou=Staff,dc=example,dc=com", true},
      {one, "cn=alice,ou=staff,dc=example,dc=com", "dc=example,dc=com", false},
      {one, "ou=staff,dc=example,dc=com", "ou=staff,dc=example,dc=com", false},
      {one, "dc=com", "", true},
      {sub, "cn=alice,ou=staff,dc=example,dc=com", "dc=example,dc=com", true},
      {sub, "cn=alice,ou=staff,dc=example,dc=com", "cn=alice,ou=staff,dc=example,dc=com", true},
      {sub, "cn=alice,ou=staff,dc=example,dc=com", "", true},
      {sub, "cn=alice,ou=staff,dc=example,dc=com", "cn=bob,ou=staff,dc=example,dc=com", false},
      {sub, "dc=example,dc=com", "ou=staff,dc=example,dc=com", false},
      // An RDN boundary, not a text suffix: the escaped comma is inside a value.
      {sub, "cn=x\\,dc=example,dc=com", "dc=example,dc=com", false},
      {sub, "cn=x,dc=myexample,dc=com", "dc=example,dc=com", false},
      {sub, "cn=a+uid=b,dc=com", "dc=com", true},
      {base, "uid=b+cn=a,dc=com", "cn=a+uid=b,dc=com", true},
      {one, "CN=Alice,OU=Staff,DC=Example,DC=com", "ou=staff,dc=example,dc=com", true},
      {sub, "CN=Alice,DC=com", "dc=COM", true},
      {sub, "cn=a=b,dc=com", "dc=com", true},
      {one, "cn=,dc=com", "dc=com", true},
      {base, "cn=Alice,dc=com", "cn=alice ,dc=com", true},
      {sub, "ou=staff,dc=example,dc=com", "cn=alice,ou=staff,dc=example,dc=com", false},
      // Malformed on either side, or an unknown scope: never in scope.
      {sub, "cn=a,x,dc=com", "dc=com", false},
      {sub, "1cn=a,dc=com", "dc=com", false},
      {sub, "cn=a,dc=com", "dc=com,x", false},
      {sub, "cn=a,,dc=com", "dc=com", false},
      {sub, "cn=a,dc=com", "dc=com,", false},
      {3, "cn=a,dc=com", "dc=com", false},
      {-1, "dc=com", "dc=com", false},
  };
  for (const auto& c : cases) {
    // The cases have no name, so the trace is built from the scope, the entry and the base.
    SCOPED_TRACE(std::string(ScopeMap(c.scope)) + " " + c.entry + " under " + c.base);
    EXPECT_EQ(InScope(c.scope, c.entry, c.base), c.want);
  }
}

}  // namespace
}  // namespace ldap
