// The bookkeeping behind a connection's one operation timer.
#include "ldap/client/detail/operation_deadlines.h"

#include <chrono>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using ldap::operationDeadlines;

TEST(OperationDeadlines, OnlyTheFirstOfAQuietTimerArmsIt) {
  operationDeadlines deadlines;
  auto first = deadlines.start(1h);
  auto second = deadlines.start(1h);
  ASSERT_TRUE(first.arm);
  EXPECT_EQ(*first.arm, first.deadline);
  EXPECT_FALSE(second.arm);
  deadlines.finish(first.id);
  deadlines.finish(second.id);
  // The timer, still armed, fires with nothing left and goes quiet.
  auto next = deadlines.fired(operationDeadlines::clock::now());
  EXPECT_FALSE(next.expire);
  EXPECT_FALSE(next.armAt);
  EXPECT_TRUE(deadlines.start(1h).arm);
}

TEST(OperationDeadlines, TheTimerWaitsForTheOldestStillRunning) {
  operationDeadlines deadlines;
  auto first = deadlines.start(1h);
  auto second = deadlines.start(2h);
  auto third = deadlines.start(3h);
  // Finished out of order: the second is the oldest left.
  deadlines.finish(first.id);
  deadlines.finish(third.id);
  auto next = deadlines.fired(first.deadline);
  EXPECT_FALSE(next.expire);
  ASSERT_TRUE(next.armAt);
  EXPECT_EQ(*next.armAt, second.deadline);
  EXPECT_FALSE(deadlines.expired(second.deadline));
}

TEST(OperationDeadlines, ExpiryCountsOnlyTheOperationsPastTheirDeadline) {
  operationDeadlines deadlines;
  auto late = deadlines.start(1h);
  auto later = deadlines.start(5h);
  auto next = deadlines.fired(late.deadline + 1s);
  EXPECT_TRUE(next.expire);
  EXPECT_FALSE(next.armAt);
  EXPECT_TRUE(deadlines.expired(late.deadline));
  EXPECT_FALSE(deadlines.expired(later.deadline));
  // The connection is going: nothing arms the timer again.
  EXPECT_FALSE(deadlines.start(1h).arm);
}

TEST(OperationDeadlines, ManyOperationsUnderWayKeepTheirOrder) {
  operationDeadlines deadlines;
  std::vector<operationDeadlines::started> started;
  for (int i = 0; i < 300; ++i) started.push_back(deadlines.start(1h + std::chrono::seconds(i)));
  // All but the last finished, the last first, then from the front.
  deadlines.finish(started.back().id);
  for (size_t i = 0; i + 2 < started.size(); ++i) deadlines.finish(started[i].id);
  auto next = deadlines.fired(started.front().deadline);
  ASSERT_TRUE(next.armAt);
  EXPECT_EQ(*next.armAt, started[started.size() - 2].deadline);
  deadlines.finish(started[started.size() - 2].id);
  deadlines.finish(started[3].id);  // twice: no effect
  next = deadlines.fired(started.back().deadline);
  EXPECT_FALSE(next.armAt);
  EXPECT_FALSE(next.expire);
}

}  // namespace
