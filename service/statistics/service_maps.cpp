// The service's three maps, created before main() so every component can count
// from its first call on.
#include "service/statistics/service_maps.h"

namespace veyrun {
namespace {

struct serviceMaps {
  std::shared_ptr<stats::Map> frontend = stats::NewMap("proxy_frontend");
  std::shared_ptr<stats::Map> backend = stats::NewMap("proxy_backend");
  std::shared_ptr<stats::Map> general = stats::NewMap("proxy");
};

serviceMaps& maps() {
  static serviceMaps created;  // members initialise in declaration order
  return created;
}

// Static initialisation of this file publishes the maps before main(); any
// earlier caller creates them through maps() first.
[[maybe_unused]] const bool initialised = (InitStats(), true);

}  // namespace

void InitStats() { (void)maps(); }

stats::Map& stats_frontend() { return *maps().frontend; }
stats::Map& stats_backend() { return *maps().backend; }
stats::Map& stats_general() { return *maps().general; }

}  // namespace veyrun
