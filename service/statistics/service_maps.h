#pragma once
// The service's statistics maps in the process-wide registry.
#include "stats/stats.h"

namespace veyrun {

// The service's three maps, published in this order before main() runs:
// "proxy_frontend", "proxy_backend", "proxy". Valid for the life of the process.
stats::Map& stats_frontend();
stats::Map& stats_backend();
stats::Map& stats_general();
// Creates the three maps (idempotent; also run by static initialisation).
void InitStats();

}  // namespace veyrun
