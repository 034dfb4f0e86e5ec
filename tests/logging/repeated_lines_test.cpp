/*
 * Tests how repeated log lines are held back. Lines are grouped by kind, which is the text with
 * the ports of peer addresses left out; Admit returns the text to write now or nullopt, and Due
 * returns what is still owed for kinds whose lines stopped coming. Time comes from the fixture's
 * now, moved by hand, so the 10-second interval passes without waiting.
 */
#include "logging/detail/repeated_lines.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

namespace veyrun::logging {
namespace {

using std::chrono::seconds;

constexpr const char* failed = "Bind Error: invalid credentials as cn=bob,dc=example,dc=com from ";

class RepeatedLinesTest : public ::testing::Test {
 protected:
  // The clock reads now through this at each call, so a test moves time just by changing the
  // member.
  RepeatedLines lines{[this] { return now; }};
  std::chrono::steady_clock::time_point now{};
  std::string from(const std::string& peer) { return failed + peer; }
};

TEST(RepeatedLinesKind, LeavesOutThePortsOfPeerAddressesOnly) {
  struct Case {
    const char* line;
    const char* kind;
  };
  const Case cases[] = {
      {"as x from 192.0.2.7:40000", "as x from 192.0.2.7"},
      {"as x from [2001:db8::1]:40000 now", "as x from [2001:db8::1] now"},
      {"from 10.0.0.1:1, to 10.0.0.2:389.", "from 10.0.0.1, to 10.0.0.2."},
      {"key Debug:12 at 1.2:3 and 4:56", "key Debug:12 at 1.2:3 and 4:56"},
      {"time 10:20:30 and 1.2.3.4:5x", "time 10:20:30 and 1.2.3.4:5x"},
      {"ends with 1.2.3.4:", "ends with 1.2.3.4:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(RepeatedLines::Kind(c.line), c.kind);
  }
}

TEST_F(RepeatedLinesTest, FirstWrittenThenOnePerIntervalWithTheCountHeldBack) {
  EXPECT_EQ(lines.Admit(from("192.0.2.7:1")), from("192.0.2.7:1"));
  for (int i = 2; i <= 41; ++i) {
    now += std::chrono::milliseconds(250);
    const std::string line = from("192.0.2.7:" + std::to_string(i));
    if (now < std::chrono::steady_clock::time_point{} + seconds(10))
      EXPECT_EQ(lines.Admit(line), std::nullopt) << i;
    else
      EXPECT_EQ(lines.Admit(line), line + " (39 more like this suppressed)") << i;
  }
  EXPECT_TRUE(lines.Due().empty()) << "nothing held back since";
}

TEST_F(RepeatedLinesTest, EveryAddressAndNameHasItsFirstLineWritten) {
  ASSERT_TRUE(lines.Admit(from("192.0.2.7:1")));
  EXPECT_EQ(lines.Admit(from("192.0.2.8:1")), from("192.0.2.8:1"));
  EXPECT_EQ(lines.Admit(from("[2001:db8::1]:1")), from("[2001:db8::1]:1"));
  const std::string carol = "Bind Error: invalid credentials as cn=carol,dc=example,dc=com from 192.0.2.7:9";
  EXPECT_EQ(lines.Admit(carol), carol);
  // Differs from the very first line in its port alone, so it is the same kind and still within
  // the interval, despite the other kinds written in between.
  EXPECT_EQ(lines.Admit(from("192.0.2.7:2")), std::nullopt);
}

TEST_F(RepeatedLinesTest, DueWritesWhatAStoppedFloodHeldBack) {
  ASSERT_TRUE(lines.Admit(from("192.0.2.7:1")));
  ASSERT_TRUE(lines.Admit("another kind"));
  for (int i = 2; i <= 5; ++i) ASSERT_FALSE(lines.Admit(from("192.0.2.7:" + std::to_string(i))));
  now += seconds(9);
  EXPECT_TRUE(lines.Due().empty()) << "not yet an interval";
  now += seconds(1);
  const std::vector<std::string> due = lines.Due();
  // One line only: "another kind" was written once and had nothing held back, so nothing is owed
  // for it.
  ASSERT_EQ(due.size(), 1u);
  // Four lines were held back, ports 2 to 5. The latest is written out itself, which leaves 3 to
  // count.
  EXPECT_EQ(due[0], from("192.0.2.7:5") + " (3 more like this suppressed)");
  EXPECT_TRUE(lines.Due().empty());
  EXPECT_EQ(lines.Admit(from("192.0.2.7:6")), std::nullopt) << "the Due line counts as written";
}

TEST_F(RepeatedLinesTest, BeyondItsKindsItWritesRatherThanHoldsBack) {
  // The last argument caps the remembered kinds at 2, so a and b fill the table.
  RepeatedLines few([this] { return now; }, seconds(10), 2);
  ASSERT_TRUE(few.Admit("a"));
  ASSERT_TRUE(few.Admit("b"));
  EXPECT_TRUE(few.Admit("c"));
  EXPECT_TRUE(few.Admit("c")) << "c was not remembered";
  EXPECT_FALSE(few.Admit("a"));
  now += seconds(10);
  EXPECT_EQ(few.Admit("c"), "c") << "quiet kinds are forgotten to make room";
  // Being held back shows that c now has a place in the table; earlier, both of its lines were
  // written.
  EXPECT_FALSE(few.Admit("c"));
}

}  // namespace
}  // namespace veyrun::logging
