// The "/metrics" side of the registry: the exposition writer, names derived
// from keys, the latency histogram and the counters snapshot it reads.
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "stats/histogram.h"
#include "stats/metrics_writer.h"
#include "stats/stats.h"

namespace veyrun::stats {
namespace {

using std::chrono::microseconds;
using std::chrono::nanoseconds;

// Compares the text and numbers that the metrics side yields with values worked out by hand. The
// writer and the name conversion are tested alone; the histogram tests then feed durations in and
// read them back, as a snapshot and through the writer. The last test joins both sides: writers
// added to a registry run in turn when it renders, and one of them walks the registry's maps.
TEST(MetricsWriter, FamiliesSamplesAndEscapes) {
  MetricsWriter out;
  out.Family("veyrun_x_total", "counter", "Back\\slash and\nline feed, \"quoted\".");
  out.Sample("veyrun_x_total", {}, 0);
  // The quote, backslash and line feed in a label value are each escaped, whereas the help text
  // above keeps its quotes as they are.
  out.Sample("veyrun_x_total", {{"a", "q\"b\\s\nn"}, {"b", ""}}, 12345678901);
  out.Sample("veyrun_x_total", {{"le", "+Inf"}}, 0.25);
  EXPECT_EQ(out.Text(),
            "# HELP veyrun_x_total Back\\\\slash and\\nline feed, \"quoted\".\n"
            "# TYPE veyrun_x_total counter\n"
            "veyrun_x_total 0\n"
            "veyrun_x_total{a=\"q\\\"b\\\\s\\nn\",b=\"\"} 12345678901\n"
            "veyrun_x_total{le=\"+Inf\"} 0.25\n");
}

TEST(MetricName, FromKeys) {
  // A capital after a lower-case letter starts a new word, but a run such as TLS stays whole.
  // Punctuation and non-ASCII bytes become one underscore each, so a two-byte letter gives two; a
  // leading digit gets one put before it.
  const std::pair<const char*, const char*> cases[] = {
      {"bind_reqs", "bind_reqs"},
      {"bind_ldapSession", "bind_ldap_session"},
      {"Conns", "conns"},
      {"HeapInuse", "heap_inuse"},
      {"TLS", "tls"},
      {"a.b-c d", "a_b_c_d"},
      {"2fa", "_2fa"},
      {"", "_"},
      {"\xc3\xa9t\xc3\xa9", "__t__"},
  };
  for (const auto& [key, name] : cases) {
    SCOPED_TRACE(key);
    EXPECT_EQ(MetricName(key), name);
  }
}

TEST(Histogram, BucketsAreCumulativeAndABoundIsInItsBucket) {
  const Histogram h({0.00001, 0.001, 1});
  for (nanoseconds took : {nanoseconds(0), nanoseconds(10'000), nanoseconds(10'001), nanoseconds(1'000'000),
                           nanoseconds(999'999'999), nanoseconds(5'000'000'000)})
    h.Observe(took);
  const Histogram::Snapshot s = h.Read();
  ASSERT_EQ(s.Bounds.size(), 4u);
  EXPECT_TRUE(std::isinf(s.Bounds.back()));
  // The bounds are 10'000, 1'000'000 and 1'000'000'000 ns. 0 and 10'000 fall in the first bucket,
  // 10'001 and 1'000'000 in the second, 999'999'999 in the third and 5 s only in the infinite one,
  // so the running totals are 2, 4, 5 and 6.
  EXPECT_EQ(s.Cumulative, (std::vector<uint64_t>{2, 4, 5, 6}));
  EXPECT_EQ(s.Count(), 6u);
  EXPECT_NEAR(s.SumSeconds, 6.00102, 1e-9);

  MetricsWriter out;
  h.WriteTo(out, "veyrun_op_duration_seconds", "Ops.");
  EXPECT_EQ(out.Text(),
            "# HELP veyrun_op_duration_seconds Ops.\n# TYPE veyrun_op_duration_seconds histogram\n"
            "veyrun_op_duration_seconds_bucket{le=\"1e-05\"} 2\n"
            "veyrun_op_duration_seconds_bucket{le=\"0.001\"} 4\n"
            "veyrun_op_duration_seconds_bucket{le=\"1\"} 5\n"
            "veyrun_op_duration_seconds_bucket{le=\"+Inf\"} 6\n"
            "veyrun_op_duration_seconds_sum 6.00102\n"
            "veyrun_op_duration_seconds_count 6\n");
}

TEST(Histogram, EmptyAndFromManyThreads) {
  const Histogram h(LatencyBounds());
  EXPECT_EQ(h.Read().Count(), 0u);
  EXPECT_EQ(h.Read().Cumulative.size(), LatencyBounds().size() + 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&h] {
      for (int i = 0; i < 1000; ++i) h.Observe(microseconds(30));
    });
  // Reading while they record sees buckets and sum of one moment.
  for (int i = 0; i < 20; ++i) {
    const auto s = h.Read();
    EXPECT_EQ(s.Cumulative[1], 0u);  // at or below 25 µs
    // Each observation adds 30 µs, so a snapshot whose count and sum came from different moments
    // would be off by at least 30e-6, far above the tolerance.
    EXPECT_NEAR(s.SumSeconds, static_cast<double>(s.Count()) * 30e-6, 1e-9);
  }
  for (auto& t : threads) t.join();  // ended threads hand their counts back
  EXPECT_EQ(h.Read().Count(), 4000u);
  EXPECT_NEAR(h.Read().SumSeconds, 0.12, 1e-9);
}

TEST(Registry, CountersSnapshotAndMetricWritersInOrder) {
  Registry reg;
  auto a = reg.NewMap("a");
  auto b = reg.NewMap("b");
  a->Add("y", 2);
  a->Add("x", 1);
  a->SetString("text", "\"t\"");
  (void)a->CounterFor("resolved");  // never added to
  b->CounterFor("z").Add(5);
  // The text value and the key that was only resolved are left out, and x precedes y although it
  // was added later.
  EXPECT_EQ(a->Counters(), (std::vector<std::pair<std::string, int64_t>>{{"x", 1}, {"y", 2}}));

  std::vector<std::string> maps;
  reg.ForEachMap([&maps](const std::string& name, const Map& map) {
    maps.push_back(name + ":" + std::to_string(map.Counters().size()));
  });
  EXPECT_EQ(maps, (std::vector<std::string>{"a:2", "b:1"}));

  EXPECT_EQ(reg.RenderMetrics(), "");
  reg.AddMetrics([](MetricsWriter& out) { out.Family("first", "gauge", "1"); });
  reg.AddMetrics([&reg](MetricsWriter& out) {
    reg.ForEachMap([&out](const std::string& name, const Map&) { out.Family(name, "gauge", "2"); });
  });
  EXPECT_EQ(reg.RenderMetrics(),
            "# HELP first 1\n# TYPE first gauge\n# HELP a 2\n# TYPE a gauge\n# HELP b 2\n# TYPE b gauge\n");
}

}  // namespace
}  // namespace veyrun::stats
