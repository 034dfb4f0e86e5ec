/*
 * Adds a sparse account and a well-filled one to an AccountStore and reads them back through Text,
 * DN, Name and At. Both adds come before the first read, so the first record is checked after the
 * second has been stored behind it.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service/config_backend/account_store.h"

namespace veyrun {
namespace {

// Fields of every length class (empty, one octet of length, two, three), lists
// empty and long, and text reserved too small: the store grows.
TEST(AccountStore, GivesBackEveryFieldAsAdded) {
  configUser plain{"alice", {}, "", 1, {}, 5001};
  // The keys have 200, 0 and 70000 octets: an empty item in the middle must survive, and 70000 is
  // past the 65535 that two octets of length can hold.
  configUser full{"b", {}, "", 2, {std::string(200, 'k'), "", std::string(70000, 'K')}, 7};
  full.Mail = {"b@x.org", "alias@x.org"};
  full.HomeDirectory = "/srv/b";
  // 127 is the largest length that fits in seven bits, and the 128 of SN is the first that does
  // not.
  full.LoginShell = std::string(127, 's');
  full.SN = std::string(128, 'n');
  full.DisplayName = "B";
  full.GivenName = "Bee";
  AccountStore store(2, 10);
  // The first two numbers come back as Primary and Groups.
  store.Add(plain, "cn=alice,ou=g,dc=x", {3, 4, false, false, false});
  store.Add(full, "cn=b,ou=g2,dc=x", {5, 6, true, true, true});
  ASSERT_EQ(store.Size(), 2u);

  const AccountText a = store.Text(0);
  EXPECT_EQ(a.DN, "cn=alice,ou=g,dc=x");
  EXPECT_EQ(a.Name, "alice");
  EXPECT_EQ(a.UIDNumber, "5001");
  for (std::string_view empty : {a.HomeDirectory, a.LoginShell, a.SN, a.DisplayName, a.GivenName})
    EXPECT_TRUE(empty.empty());
  EXPECT_TRUE(a.Mail.empty());
  EXPECT_TRUE(a.SSHKeys.empty());
  EXPECT_EQ(store.At(0).Primary, 3u);
  EXPECT_EQ(store.At(0).Groups, 4u);

  const AccountText b = store.Text(1);
  EXPECT_EQ(store.DN(1), "cn=b,ou=g2,dc=x");
  EXPECT_EQ(store.Name(1), "b");
  EXPECT_EQ(b.UIDNumber, "7");
  EXPECT_EQ(b.HomeDirectory, "/srv/b");
  EXPECT_EQ(b.LoginShell, full.LoginShell);
  EXPECT_EQ(b.SN, full.SN);
  EXPECT_EQ(b.DisplayName, "B");
  EXPECT_EQ(b.GivenName, "Bee");
  EXPECT_EQ(std::vector<std::string>(b.Mail.begin(), b.Mail.end()), full.Mail);
  EXPECT_EQ(std::vector<std::string>(b.SSHKeys.begin(), b.SSHKeys.end()), full.SSHKeys);
  const AccountStore::Record& r = store.At(1);
  EXPECT_TRUE(r.Service && r.Disabled && r.Keys);
}

}  // namespace
}  // namespace veyrun
