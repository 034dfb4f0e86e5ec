#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "service/config_backend/value_index.h"

namespace veyrun {
namespace {

std::vector<uint32_t> find(const ValueIndex& index, const std::string& value) {
  const auto found = index.Find(ValueIndex::HashOf(value));
  return {found.begin(), found.end()};
}

// Enough distinct values that the builder grows many times, values held by
// many positions, a position holding a value twice, and positions without one.
TEST(ValueIndex, FindsEveryPositionOfAValueInAscendingOrder) {
  constexpr uint32_t count = 5000;
  ValueIndex::Builder unique, shared;
  for (uint32_t i = 0; i < count; ++i) {
    unique.Add(ValueIndex::HashOf(fmt::format("user{}", i)), i);
    if (i % 3 == 0) continue;
    shared.Add(ValueIndex::HashOf(fmt::format("{}", i % 7)), i);
    shared.Add(ValueIndex::HashOf(fmt::format("{}", i % 7)), i);
  }
  const ValueIndex uniqueIndex = std::move(unique).Build(), sharedIndex = std::move(shared).Build();
  EXPECT_EQ(uniqueIndex.Values(), count);
  EXPECT_EQ(sharedIndex.Values(), 7u);
  for (uint32_t i = 0; i < count; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(find(uniqueIndex, fmt::format("user{}", i)), std::vector<uint32_t>{i});
  }
  for (uint32_t g = 0; g < 7; ++g) {
    SCOPED_TRACE(g);
    std::vector<uint32_t> want;
    for (uint32_t i = g; i < count; i += 7)
      if (i % 3 != 0) want.push_back(i);
    EXPECT_EQ(find(sharedIndex, fmt::format("{}", g)), want);
  }
  EXPECT_TRUE(find(uniqueIndex, fmt::format("user{}", count)).empty());
  EXPECT_TRUE(find(sharedIndex, "7").empty());
  EXPECT_TRUE(find(ValueIndex(), "x").empty());
  EXPECT_TRUE(find(ValueIndex::Builder().Build(), "x").empty());
}

// Values of one hash are one value to the index: a lookup offers the
// positions of both, and the filter tells them apart.
TEST(ValueIndex, ValuesOfOneHashShareTheirPositions) {
  ValueIndex::Builder b;
  b.Add(42, 0);
  b.Add(7, 1);
  b.Add(42, 2);
  const ValueIndex index = std::move(b).Build();
  const auto found = index.Find(42);
  EXPECT_EQ(std::vector<uint32_t>(found.begin(), found.end()), (std::vector<uint32_t>{0, 2}));
  EXPECT_EQ(index.Find(7).size(), 1u);
  EXPECT_NE(ValueIndex::HashOf("uid"), ValueIndex::HashOf("uie"));
  EXPECT_NE(ValueIndex::HashOf(""), ValueIndex::HashOf(std::string(1, '\0')));
}

}  // namespace
}  // namespace veyrun
