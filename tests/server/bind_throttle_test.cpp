/*
 * Puts the bind throttle through failures, successes and passing time, and checks when a pair of
 * name and address, or a whole address, is held back. The fixture builds each throttle around a
 * clock that reads the fixture's own time point, so tests move time by adding to it and nothing
 * sleeps. Outcomes go in through Failed and Succeeded. The decision comes back through Throttled,
 * the back-offs now running through ThrottledNow and the size of the table through Records.
 */
#include "ldap/server/bind_throttle.h"

#include <chrono>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace ldap {
namespace {

using std::chrono::seconds;

constexpr const char* alice = "cn=alice,dc=example,dc=com";
constexpr const char* client = "192.0.2.7:40000";

class BindThrottleTest : public ::testing::Test {
 protected:
  BindThrottle make(BindThrottleSettings settings = {}) {
    // The clock reads the member through this at each call, so moving it affects throttles already
    // made. A throttle must therefore not outlive its fixture.
    return BindThrottle(settings, [this] { return now; });
  }
  void failTimes(BindThrottle& t, int n, const std::string& name = alice,
                 const std::string& remote = client) {
    // Time stands still during the loop, so all n failures carry the same instant and fall into
    // one window.
    for (int i = 0; i < n; ++i) t.Failed(name, remote);
  }
  std::chrono::steady_clock::time_point now{};
};

TEST_F(BindThrottleTest, BackOffDoublesUpToItsCapAndEndsOnASuccess) {
  BindThrottle t = make();
  failTimes(t, 4);
  EXPECT_FALSE(t.Throttled(alice, client)) << "four failures of five";
  t.Failed(alice, client);
  EXPECT_TRUE(t.Throttled(alice, client));
  EXPECT_FALSE(t.Throttled(alice, "192.0.2.8:1")) << "another address";
  EXPECT_FALSE(t.Throttled("cn=bob,dc=example,dc=com", client)) << "another name";
  // Each failure after a back-off ends doubles it: 1, 2, 4 ... 512, then 900 s.
  seconds backOff(1);
  // Twelve rounds run through 1, 2, 4 up to 512 s in ten steps, then 900 s twice, which shows that
  // the cap holds and is not passed.
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(fmt::format("back-off {} s", backOff.count()));
    now += backOff - seconds(1);
    // In the first round the step above is zero, and that moment was already checked before the
    // loop.
    if (backOff > seconds(1)) {
      EXPECT_TRUE(t.Throttled(alice, client));
    }
    now += seconds(1);
    // The end is exclusive: exactly backOff seconds after the failure the bind is let through
    // again.
    ASSERT_FALSE(t.Throttled(alice, client));
    t.Failed(alice, client);
    backOff = std::min(backOff * 2, seconds(900));
  }
  now += seconds(900);
  // Without this success one more failure would start another 900 s back-off; after it, four
  // failures are again below the limit of five.
  t.Succeeded(alice, client);
  failTimes(t, 4);
  EXPECT_FALSE(t.Throttled(alice, client)) << "the success started the count again";
}

TEST_F(BindThrottleTest, FailuresCountWithinTheWindow) {
  BindThrottle t = make({.MaxFailures = 3, .Window = seconds(60)});
  failTimes(t, 2);
  now += seconds(61);
  // Two failures at 0 s and one at 61 s: only the last lies within the 60 s window, so the count
  // is one of three.
  t.Failed(alice, client);
  EXPECT_FALSE(t.Throttled(alice, client)) << "the first two fell out of the window";
  failTimes(t, 2);
  EXPECT_TRUE(t.Throttled(alice, client));
  // A whole window without a failure forgets the back-off too.
  now += seconds(62);
  // This is at 123 s, 62 s after the last failure. Had the old back-off been remembered, this
  // single failure would throttle at once, as in the doubling test.
  t.Failed(alice, client);
  EXPECT_FALSE(t.Throttled(alice, client));
}

TEST_F(BindThrottleTest, AnAddressWithTooManyFailuresAcrossNamesIsThrottledForEveryName) {
  BindThrottle t = make();
  // Each name fails once, so no pair comes near its own limit and only the count of the address
  // grows.
  for (int i = 0; i < 50; ++i) t.Failed(fmt::format("cn=user{},dc=example,dc=com", i), client);
  EXPECT_FALSE(t.Throttled("cn=new,dc=example,dc=com", client)) << "50 is not more than 50";
  t.Failed("cn=user50,dc=example,dc=com", client);
  EXPECT_TRUE(t.Throttled("cn=new,dc=example,dc=com", client));
  EXPECT_TRUE(t.Throttled(alice, "192.0.2.7:50000")) << "whatever the port";
  EXPECT_FALSE(t.Throttled(alice, "192.0.2.9:40000"));
  t.Succeeded(alice, client);
  EXPECT_TRUE(t.Throttled(alice, client)) << "one name's success does not clear the address";
  // The address's back-off also starts at one second.
  now += seconds(1);
  EXPECT_FALSE(t.Throttled(alice, client));
}

TEST_F(BindThrottleTest, ThrottledNowCountsPairsAndAddressesInTheirBackOff) {
  // With a limit of 6 the address is throttled by its seventh failure: five from alice and two
  // from carol.
  BindThrottle t = make({.MaxAddressFailures = 6});
  using pairsAndAddresses = std::pair<size_t, size_t>;
  auto counts = [&t] {
    const auto c = t.ThrottledNow();
    return pairsAndAddresses(c.Pairs, c.Addresses);
  };
  EXPECT_EQ(counts(), pairsAndAddresses(0, 0));
  failTimes(t, 4);
  EXPECT_EQ(counts(), pairsAndAddresses(0, 0)) << "failures below the limit are no throttle";
  t.Failed(alice, client);
  // Bob fails once from another address, which adds nothing to the count of the first address.
  t.Failed("cn=bob,dc=example,dc=com", "192.0.2.8:1");
  EXPECT_EQ(counts(), pairsAndAddresses(1, 0));
  // Carol's pair stays at two failures, so the pair count remains 1 while the address count rises
  // to 1.
  failTimes(t, 2, "cn=carol,dc=example,dc=com");  // the address's seventh failure
  EXPECT_EQ(counts(), pairsAndAddresses(1, 1));
  now += seconds(1);
  EXPECT_EQ(counts(), pairsAndAddresses(0, 0)) << "the back-offs ended; the records stay";
  EXPECT_GT(t.Records(), 0u);
}

TEST_F(BindThrottleTest, ClientsAndNamesCountedTogether) {
  struct Case {
    const char* name;
    const char* firstName;
    const char* firstRemote;
    const char* otherName;
    const char* otherRemote;
    bool together;
  };
  const Case cases[] = {
      {"another port", alice, "192.0.2.7:1", alice, "192.0.2.7:2", true},
      {"IPv6 within one /64", alice, "[2001:db8:1:2::1]:1", alice, "[2001:db8:1:2:ffff::9]:2", true},
      {"IPv6 in another /64", alice, "[2001:db8:1:2::1]:1", alice, "[2001:db8:1:3::1]:1", false},
      {"IPv4-mapped and IPv4", alice, "[::ffff:192.0.2.7]:1", alice, "192.0.2.7:2", true},
      {"DN case and blanks", "CN=Alice, DC=example,DC=com", client, alice, client, true},
      {"another name", "cn=bob,dc=example,dc=com", client, alice, client, false},
      {"not an address", alice, "memory", alice, "memory", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Two failures under the first name and address reach the limit, so the second pair is
    // throttled only if it shares their record.
    BindThrottle t = make({.MaxFailures = 2});
    t.Failed(c.firstName, c.firstRemote);
    t.Failed(c.firstName, c.firstRemote);
    EXPECT_EQ(t.Throttled(c.otherName, c.otherRemote), c.together);
  }
}

TEST_F(BindThrottleTest, TableIsBoundedAndTheLeastRecentlyFailedGoesFirst) {
  BindThrottle t = make({.MaxFailures = 2, .MaxRecords = 3});
  failTimes(t, 2, alice, "192.0.2.1:1");
  t.Failed("cn=x", "192.0.2.2:1");
  t.Failed("cn=y", "192.0.2.3:1");
  // The bound of three holds for pairs and for addresses separately: three of each make six
  // records.
  EXPECT_EQ(t.Records(), 6u);
  t.Failed(alice, "192.0.2.1:1");  // alice's record is the most recent again
  t.Failed("cn=z", "192.0.2.4:1");  // drops cn=x's
  EXPECT_EQ(t.Records(), 6u);
  EXPECT_TRUE(t.Throttled(alice, "192.0.2.1:1"));
  // With a limit of two, this failure would throttle cn=x if its earlier one were still in the
  // table.
  t.Failed("cn=x", "192.0.2.2:1");
  EXPECT_FALSE(t.Throttled("cn=x", "192.0.2.2:1")) << "its first failure was forgotten";
  t.Clear();
  EXPECT_EQ(t.Records(), 0u);
  EXPECT_FALSE(t.Throttled(alice, "192.0.2.1:1"));
}

TEST_F(BindThrottleTest, CountsThrottledBindsAndCanBeTurnedOff) {
  auto map = veyrun::stats::NewMap("bind_throttle_test");
  BindThrottle t = make({.MaxFailures = 1});
  t.CountThrottledInto(map->CounterFor("bind_throttled"));
  t.Failed(alice, client);
  EXPECT_TRUE(t.Throttled(alice, client));
  EXPECT_TRUE(t.Throttled(alice, client));
  EXPECT_FALSE(t.Throttled(alice, "192.0.2.8:1"));
  // Just the calls that answered true are counted: two of the three.
  EXPECT_EQ(map->Get("bind_throttled"), 2);

  // A limit of zero turns the throttle off, and failures then leave no record either.
  BindThrottle off = make({.MaxFailures = 0});
  failTimes(off, 100);
  EXPECT_FALSE(off.Throttled(alice, client));
  EXPECT_EQ(off.Records(), 0u);
}

}  // namespace
}  // namespace ldap
