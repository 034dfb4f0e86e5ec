// The process-wide registry as the service sees it right after start. The only
// test in this binary, so nothing else has written to the registry.
#include "service/statistics/service_maps.h"

#include <regex>

#include <gtest/gtest.h>

namespace veyrun {
namespace {

TEST(ServiceMaps, PublishedBeforeMainAndWritable) {
  const std::regex memstats(R"re("memstats": \{[^}]*\})re");
  auto doc = [&] { return std::regex_replace(stats::RenderVars(), memstats, R"("memstats": M)"); };
  EXPECT_EQ(doc(), "{\n\"memstats\": M,\n\"proxy\": {},\n\"proxy_backend\": {},\n\"proxy_frontend\": {}\n}\n");

  InitStats();  // idempotent
  stats_general().Set("version", stats::stringer{"0.1"});
  stats_frontend().Add("bind_reqs", 1);
  stats_backend().Add("closes", 1);
  EXPECT_EQ(doc(),
            "{\n\"memstats\": M,\n\"proxy\": {\"version\": 0.1},\n\"proxy_backend\": {\"closes\": 1},\n"
            "\"proxy_frontend\": {\"bind_reqs\": 1}\n}\n");
  EXPECT_THROW(stats::NewMap("proxy"), std::invalid_argument);
}

}  // namespace
}  // namespace veyrun
