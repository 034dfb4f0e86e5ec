/*
 * Checks how a DN is matched to a handler: among the names that are a suffix of the DN, the one
 * with the most comma-separated pieces wins, and the handler table returns what was registered
 * under it.
 */
#include <algorithm>

#include <gtest/gtest.h>

#include "ldap/server/route.h"

namespace ldap {
namespace {

TEST(RouteFunc, PicksTheFittingNameWithTheMostPiecesInAnyOrder) {
  struct Case {
    std::vector<std::string> names;
    std::string dn;
    std::string want;
  };
  const Case cases[] = {
      {{"", "dc=com", "ou=people,dc=com"}, "uid=x,ou=people,dc=com", "ou=people,dc=com"},
      {{"", "dc=com", "ou=people,dc=com"}, "uid=x,dc=com", "dc=com"},
      {{"", "dc=com", "ou=people,dc=com"}, "uid=x,dc=org", ""},
      {{"", "dc=com", "ou=people,dc=com"}, "DC=COM", ""},  // case counts
      {{"", "c=com"}, "uid=a,dc=com", "c=com"},            // a plain suffix test
      {{"", "dc=com"}, "", ""},
      {{"", "dc=com"}, "dc=com", "dc=com"},
      {{"dc=com"}, "uid=x,dc=org", ""},  // nothing fits: the empty name
  };
  for (const auto& c : cases) {
    std::vector<std::string> names = c.names;
    // next_permutation runs through every order only when it starts from the sorted one.
    std::sort(names.begin(), names.end());
    do {  // the table's order is unspecified: every order must give the same pick
      SCOPED_TRACE(c.dn + " among " + std::to_string(names.size()) + " names, first " + names[0]);
      EXPECT_EQ(routeFunc(c.dn, names), c.want);
    } while (std::next_permutation(names.begin(), names.end()));
  }
}

TEST(RouteFunc, EqualSizesKeepTheFirstExamined) {
  // Both dc=com and c=com end the DN and have one piece each, so their length in characters
  // decides nothing and the earlier one is kept.
  EXPECT_EQ(routeFunc("uid=x,dc=com", {"", "dc=com", "c=com"}), "dc=com");
  EXPECT_EQ(routeFunc("uid=x,dc=com", {"c=com", "dc=com", ""}), "c=com");
}

TEST(HandlerTable, SetReplacesAndRouteFindsTheHandler) {
  HandlerTable<int> table;
  table.Set("", std::make_shared<int>(1));
  table.Set("dc=com", std::make_shared<int>(2));
  // Setting "" again overwrites 1, so two names remain.
  table.Set("", std::make_shared<int>(3));
  EXPECT_EQ(table.Names().size(), 2u);
  EXPECT_EQ(*table.Route("uid=a,dc=com"), 2);
  EXPECT_EQ(*table.Route("uid=a,dc=org"), 3);
  HandlerTable<int> empty;
  // Without even the empty name registered there is no fallback, so the result is null.
  EXPECT_EQ(empty.Route("dc=com"), nullptr);
}

}  // namespace
}  // namespace ldap
