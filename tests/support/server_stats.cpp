/*
 * Switches a server's counter map on or off and copies four of its counts into a plain struct.
 */
#include "tests/support/server_stats.h"

#include "stats/sharded_map.h"

namespace testsupport {

void SetStats(ldap::Server& server, bool enable) {
  server.CountInto(enable ? veyrun::stats::NewShardedMap() : nullptr);
}

ServerStats GetStats(const ldap::Server& server) {
  const auto& map = server.Counts();
  // A null map means counting is off.
  if (!map) return {};
  return {map->Get("Conns"), map->Get("Binds"), map->Get("Unbinds"), map->Get("Searches")};
}

}  // namespace testsupport
