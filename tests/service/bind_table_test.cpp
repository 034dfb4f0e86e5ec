/*
 * Checks BindTable as a map from an exact user name to a BindUser: lookups in an empty table, near
 * misses, a name added twice and growth past the expected size. The tests fill a table with Add
 * and read it through Find; expectUser compares group, digest and disabled flag, and digestOf
 * makes digests that differ by their fill octet.
 */
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "service/config_backend/bind_table.h"

namespace veyrun {
namespace {

SHA256Digest digestOf(uint8_t fill) {
  SHA256Digest d;
  d.fill(fill);
  return d;
}

void expectUser(const BindTable& table, const std::string& name, const BindUser& want) {
  SCOPED_TRACE(name);
  const std::optional<BindUser> got = table.Find(name);
  // ASSERT leaves only this helper, before got is dereferenced; the calling test goes on.
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->PrimaryGroup, want.PrimaryGroup);
  EXPECT_EQ(got->Digest, want.Digest);
  EXPECT_EQ(got->Disabled, want.Disabled);
}

TEST(BindTable, EmptyFindsNobody) {
  EXPECT_FALSE(BindTable().Find("alice").has_value());
  EXPECT_FALSE(BindTable().Find("").has_value());
  EXPECT_FALSE(BindTable(10).Find("alice").has_value());
}

// Names around the sizes where a record needs another line, and names that
// differ from each other only slightly.
TEST(BindTable, FindsEachNameExactly) {
  // The last name is built with its length of 10, so the nul stays inside it; "nul" in the absent
  // list shows that comparison does not stop there.
  const std::vector<std::string> names = {
      "",  "a", "A", "ab", "alice", std::string(15, 'x'), std::string(16, 'x'), std::string(17, 'x'),
      std::string(80, 'y'), std::string(81, 'y'), std::string(300, 'z'), std::string("nul\0inside", 10),
  };
  BindTable table(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    std::optional<SHA256Digest> digest;
    // Users 0, 3, 6 and 9 have no digest, and even ones are disabled. The groups run from -5 to 6,
    // so negative numbers and zero occur too.
    if (i % 3 != 0) digest = digestOf(static_cast<uint8_t>(i));
    table.Add(names[i], {static_cast<int64_t>(i) - 5, digest, i % 2 == 0});
  }
  EXPECT_EQ(table.Size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    std::optional<SHA256Digest> digest;
    if (i % 3 != 0) digest = digestOf(static_cast<uint8_t>(i));
    expectUser(table, names[i], {static_cast<int64_t>(i) - 5, digest, i % 2 == 0});
  }
  const std::vector<std::string> absent = {"b", "alic", "alicee", "Alice", std::string(14, 'x'), std::string(82, 'y'),
                                           "nul"};
  for (const std::string& name : absent) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(table.Find(name).has_value());
  }
}

TEST(BindTable, AddingANameAgainReplacesTheUser) {
  BindTable table;
  table.Add("dup", {1, digestOf(1)});
  table.Add("other", {2, digestOf(2)});
  // Replacing with nullopt must clear the stored digest, not keep the old one.
  table.Add("dup", {3, std::nullopt});
  EXPECT_EQ(table.Size(), 2u);
  expectUser(table, "dup", {3, std::nullopt});
  expectUser(table, "other", {2, digestOf(2)});
  table.Add("dup", {4, digestOf(4)});
  expectUser(table, "dup", {4, digestOf(4)});
}

// More users than the table was sized for: it grows and keeps every one.
TEST(BindTable, GrowsBeyondItsExpectedSize) {
  BindTable table(4);
  constexpr int users = 5000;
  // The fill wraps at 256, so user0 and user256 share a digest; their group numbers tell them
  // apart.
  for (int i = 0; i < users; ++i) table.Add(fmt::format("user{}", i), {i, digestOf(static_cast<uint8_t>(i))});
  EXPECT_EQ(table.Size(), static_cast<size_t>(users));
  for (int i = 0; i < users; ++i) expectUser(table, fmt::format("user{}", i), {i, digestOf(static_cast<uint8_t>(i))});
  // user5000 is the first name not added, and "user" is a prefix of the stored ones.
  EXPECT_FALSE(table.Find(fmt::format("user{}", users)).has_value());
  EXPECT_FALSE(table.Find("user").has_value());
}

}  // namespace
}  // namespace veyrun
