// Counters of the service maps as "/metrics" families: names and labels from
// the keys, families gathered across maps.
#include "service/statistics/metrics_export.h"

#include <gtest/gtest.h>

namespace veyrun {
namespace {

// The suffix of a key decides its family: "_reqs" becomes a requests total, while "_successes" and
// "_errors" share one results family and differ in the result label. "reloads" is counted as the
// success side of "reload_errors". In "_errors" nothing stands before the suffix, so the key is
// kept whole, which explains the double underscore.
TEST(MetricForCounter, NamesAndLabelsFromMapAndKey) {
  const struct {
    const char* map;
    const char* key;
    const char* name;
    const char* result;
    const char* side;
  } cases[] = {
      {"proxy_frontend", "bind_reqs", "veyrun_bind_requests_total", "", "frontend"},
      {"proxy_frontend", "bind_successes", "veyrun_bind_results_total", "success", "frontend"},
      {"proxy_frontend", "bind_errors", "veyrun_bind_results_total", "error", "frontend"},
      {"proxy_frontend", "bind_ldapSession_errors", "veyrun_bind_results_total", "session_error", "frontend"},
      {"proxy_frontend", "bind_throttled", "veyrun_bind_throttled_total", "", "frontend"},
      {"proxy_frontend", "compare_successes", "veyrun_compare_results_total", "success", "frontend"},
      {"proxy_frontend", "closes", "veyrun_closes_total", "", "frontend"},
      {"proxy_backend", "closes", "veyrun_closes_total", "", "backend"},
      {"proxy", "reloads", "veyrun_reload_results_total", "success", ""},
      {"proxy", "reload_errors", "veyrun_reload_results_total", "error", ""},
      // Unknown keys still come out, under a name of their own.
      {"proxy_frontend", "StartTLS_reqs", "veyrun_start_tls_requests_total", "", "frontend"},
      {"proxy_frontend", "_errors", "veyrun__errors_total", "", "frontend"},
      {"ldap server", "Conns", "veyrun_conns_total", "", "ldap_server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.map) + " " + c.key);
    const counterMetric m = MetricForCounter(c.map, c.key);
    // An empty Result or Side means that the label is left out, as the closes lines in the next
    // test show.
    EXPECT_EQ(m.Name, c.name);
    EXPECT_EQ(m.Result, c.result);
    EXPECT_EQ(m.Side, c.side);
  }
}

TEST(WriteCounterMetrics, OneFamilyPerNameAcrossMaps) {
  stats::Registry reg;
  auto frontend = reg.NewMap("proxy_frontend");
  auto backend = reg.NewMap("proxy_backend");
  frontend->Add("closes", 2);
  frontend->Add("bind_successes", 3);
  frontend->Add("bind_errors", 1);
  // The text looks like a number, but it was set as a string and must not be exported.
  frontend->SetString("text", "1");  // not a counter
  backend->Add("closes", 5);
  backend->SetString("servers", "[]");
  stats::MetricsWriter out;
  WriteCounterMetrics(reg, out);
  // The maps are filled in another order than the one expected: families are sorted by name and
  // samples by label, so "error" precedes "success" and "backend" precedes "frontend". Each family
  // has one HELP and one TYPE line although "closes" is in both maps, and its values 5 and 2 stay
  // separate samples.
  EXPECT_EQ(out.Text(),
            "# HELP veyrun_bind_results_total Binds answered by the backend, by result.\n"
            "# TYPE veyrun_bind_results_total counter\n"
            "veyrun_bind_results_total{result=\"error\",side=\"frontend\"} 1\n"
            "veyrun_bind_results_total{result=\"success\",side=\"frontend\"} 3\n"
            "# HELP veyrun_closes_total Client connections that ended, as the frontend and the proxy "
            "backend saw them.\n"
            "# TYPE veyrun_closes_total counter\n"
            "veyrun_closes_total{side=\"backend\"} 5\n"
            "veyrun_closes_total{side=\"frontend\"} 2\n");
}

}  // namespace
}  // namespace veyrun
