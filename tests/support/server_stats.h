#pragma once
// The server's connection and request counters, switched on and read by tests.
#include <cstdint>

#include "ldap/server/server.h"

namespace testsupport {

struct ServerStats {
  int64_t Conns = 0;     // connections served
  int64_t Binds = 0;     // bind requests received
  int64_t Unbinds = 0;   // unbind requests received
  int64_t Searches = 0;  // search requests received
};

// true counts from 0 into fresh counters (resetting earlier ones); false stops
// counting. Call before serving starts.
void SetStats(ldap::Server& server, bool enable);
// The counts so far; all zeros while nothing is counted.
[[nodiscard]] ServerStats GetStats(const ldap::Server& server);

}  // namespace testsupport
