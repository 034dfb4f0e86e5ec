/*
 * Checks EntrySet's lookups by attribute and value against answers worked out by a plain loop or
 * by hand. A set is built from a list of entries and the names of the attributes to index; Equal
 * returns the entries that hold a value, and CountEqual must give the same number. Names and
 * values are looked up in lower case, while the entries hold them in mixed case.
 */
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "service/config_backend/entry_set.h"

namespace veyrun {
namespace {

// Makes a new record for each attribute, so no two entries share one; the second test builds its
// entries differently for that reason.
SharedEntry entry(std::string dn, std::vector<std::pair<std::string, std::vector<std::string>>> attributes) {
  auto e = std::make_shared<ldap::Entry>();
  e->DN = std::move(dn);
  for (auto& [name, values] : attributes) {
    auto attr = std::make_shared<ldap::EntryAttribute>();
    attr->Name = name;
    attr->Values = std::move(values);
    e->Attributes.push_back(std::move(attr));
  }
  return e;
}

// Keeps the order of the result, so each comparison also checks that entries come back in list
// order.
std::vector<std::string> dnsOf(const std::vector<SharedEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e->DN);
  return out;
}

// Enough distinct values that each index grows many times, values shared by
// many entries, an entry holding a value twice, and values folded to lower case.
TEST(EntrySet, EqualFindsEveryEntryOfAValueInListOrder) {
  constexpr int count = 1000;
  std::vector<SharedEntry> entries;
  for (int i = 0; i < count; ++i)
    entries.push_back(entry(fmt::format("e{}", i), {{"UID", {fmt::format("User{}", i)}},
                                                    {"gidNumber", {fmt::format("{}", i % 7), fmt::format("{}", i % 7)}},
                                                    {"description", {"not indexed"}}}));
  const EntrySet set(std::move(entries), {"uid", "gidnumber"});
  EXPECT_TRUE(set.Indexed("uid"));
  EXPECT_FALSE(set.Indexed("description"));
  for (int i = 0; i < count; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(dnsOf(set.Equal("uid", fmt::format("user{}", i))), std::vector<std::string>{fmt::format("e{}", i)});
  }
  for (int g = 0; g < 7; ++g) {
    SCOPED_TRACE(g);
    std::vector<std::string> want;
    // Since 1000 is 7 * 142 + 6, the values 0 to 5 have 143 entries each and 6 has 142. Each entry
    // holds its value twice but must be listed and counted once.
    for (int i = g; i < count; i += 7) want.push_back(fmt::format("e{}", i));
    EXPECT_EQ(dnsOf(set.Equal("gidnumber", fmt::format("{}", g))), want);
    EXPECT_EQ(set.CountEqual("gidnumber", fmt::format("{}", g)), want.size());
  }
  EXPECT_TRUE(set.Equal("uid", "User1").empty());  // values are looked up lower-cased
  EXPECT_TRUE(set.Equal("uid", fmt::format("user{}", count)).empty());
  // i % 7 stops at 6, so the index has no such value.
  EXPECT_EQ(set.CountEqual("gidnumber", "7"), 0u);
  // Every entry has this value, but the attribute was not named for indexing, and the count is 0.
  // A caller has to ask Indexed first to tell this from a value that no entry holds.
  EXPECT_EQ(set.CountEqual("description", "not indexed"), 0u);
}

// A record shared by several entries and not always at the same place, names at
// other places in other entries, and attributes with the same values in every
// entry (member, uniqueMember) beside ones that differ in one entry (uid, cn).
TEST(EntrySet, SharedRecordsAndAttributesAtOtherPlaces) {
  auto record = [](std::string name, std::vector<std::string> values) {
    auto attr = std::make_shared<ldap::EntryAttribute>();
    attr->Name = std::move(name);
    attr->Values = std::move(values);
    return attr;
  };
  auto make = [](std::string dn, std::vector<ldap::EntryAttributePtr> attributes) {
    auto e = std::make_shared<ldap::Entry>();
    e->DN = std::move(dn);
    e->Attributes = std::move(attributes);
    return SharedEntry(std::move(e));
  };
  // One record, first in e0 and e1, second in e2 and missing from e3. An index that took an
  // attribute's place or its record from the entry before would go wrong at e2 or e3.
  const auto classes = record("objectClass", {"posixAccount", "Top"});
  std::vector<SharedEntry> entries = {
      make("e0", {classes, record("uid", {"a"}), record("cn", {"a"}), record("member", {"x"}),
                  record("uniqueMember", {"x"})}),
      make("e1", {classes, record("uid", {"b"}), record("cn", {"b"}), record("member", {"x"}),
                  record("uniqueMember", {"x"})}),
      make("e2", {record("uid", {"C"}), classes, record("cn", {"c"}), record("member", {"y"}),
                  record("uniqueMember", {"y"})}),
      make("e3", {record("cn", {"d2"}), record("uid", {"d"}), record("mail", {"m"})}),
  };
  const EntrySet set(std::move(entries), {"objectclass", "uid", "cn", "member", "uniquemember", "mail"});

  const std::vector<std::string> people = {"e0", "e1", "e2"};
  // uid and cn have equal values, once folded, in e0 to e2 and part only in e3, so "d" must be
  // found under uid alone and "d2" under cn alone. member and uniqueMember agree in every entry,
  // and both must still answer. The value "x" exists, but not under mail.
  const std::vector<std::tuple<std::string, std::string, std::vector<std::string>>> cases = {
      {"objectclass", "posixaccount", people},
      {"objectclass", "top", people},
      {"uid", "c", {"e2"}},
      {"cn", "c", {"e2"}},
      {"uid", "d", {"e3"}},
      {"cn", "d", {}},
      {"cn", "d2", {"e3"}},
      {"uid", "d2", {}},
      {"member", "x", {"e0", "e1"}},
      {"uniquemember", "x", {"e0", "e1"}},
      {"uniquemember", "y", {"e2"}},
      {"mail", "m", {"e3"}},
      {"mail", "x", {}},
  };
  for (const auto& [attribute, value, want] : cases) {
    SCOPED_TRACE(attribute + "=" + value);
    EXPECT_EQ(dnsOf(set.Equal(attribute, value)), want);
    EXPECT_EQ(set.CountEqual(attribute, value), want.size());
  }
}

}  // namespace
}  // namespace veyrun
