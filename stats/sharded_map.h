#pragma once
// The Map behind Registry::NewMap: counters kept per thread so that updates from
// many threads never contend on one lock or cache line.
#include <memory>

#include "stats/stats.h"

namespace veyrun::stats {

[[nodiscard]] std::shared_ptr<Map> NewShardedMap();

}  // namespace veyrun::stats
