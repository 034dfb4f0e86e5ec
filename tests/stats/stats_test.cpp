/*
 * Checks the registry's JSON document, the maps and counter handles that feed it, and the string
 * escaping. Most registry tests write through a map or a handle, render everything and compare the
 * result byte for byte, after the memory figures have been swapped for a fixed mark. The last two
 * tests add threads: counts must outlive the thread that made them, stay with their own map after
 * another is destroyed, and show up in each rendering in a state the writers could have produced.
 */
#include "stats/stats.h"

#include <atomic>
#include <regex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace veyrun::stats {
namespace {

// The memory figures change from call to call; everything else is compared exactly.
std::string withoutMemstats(const std::string& doc) {
  static const std::regex memstats(
      R"re("memstats": \{"HeapInuse": \d+, "HeapSys": \d+, "MaxRSS": \d+, "RSS": \d+\})re");
  std::string out = std::regex_replace(doc, memstats, R"("memstats": M)");
  // regex_replace returns its input unchanged when nothing matches, so an equal result means the
  // memory object is missing or its keys, their order or the number format differ.
  EXPECT_NE(out, doc) << "no memstats of the expected form in:\n" << doc;
  return out;
}

TEST(Registry, DocumentRightAfterStartAndAfterWrites) {
  Registry reg;
  auto frontend = reg.NewMap("proxy_frontend");
  auto backend = reg.NewMap("proxy_backend");
  auto general = reg.NewMap("proxy");
  EXPECT_EQ(withoutMemstats(reg.Render()),
            "{\n\"memstats\": M,\n\"proxy\": {},\n\"proxy_backend\": {},\n\"proxy_frontend\": {}\n}\n");

  general->Set("version", stringer{"0.1"});
  frontend->Add("search_reqs", 1);
  frontend->Add("search_reqs", 1);
  frontend->Add("search_successes", 1);
  frontend->Add("closes", 1);
  frontend->Add("bind_reqs", 1);
  // The string goes into the document as it stands, so it must already be JSON; any quoting is up
  // to the caller.
  backend->SetString("servers", R"([{"Scheme":"ldap","Hostname":"a","Port":389,"Status":0,"Ping":7}])");
  backend->SetString("servers", "[]");  // a later measurement replaces the earlier one
  backend->Add("closes", 3);
  EXPECT_EQ(withoutMemstats(reg.Render()),
            "{\n\"memstats\": M,\n"
            "\"proxy\": {\"version\": 0.1},\n"
            "\"proxy_backend\": {\"closes\": 3, \"servers\": []},\n"
            "\"proxy_frontend\": {\"bind_reqs\": 1, \"closes\": 1, \"search_reqs\": 2, "
            "\"search_successes\": 1}\n}\n");
  EXPECT_TRUE(nlohmann::json::accept(reg.Render()));
}

TEST(Registry, NamesAndKeysInByteOrder) {
  Registry reg;
  auto map = reg.NewMap("z");
  reg.NewMap("B");
  reg.PublishString("a", "\"text\"");
  reg.NewMap("\xc3\xa9");  // above every ASCII byte
  // Bytes decide, not letters: B is 0x42, the underscore 0x5F and a 0x61, so aB sorts before a_b
  // and B before a.
  for (const char* key : {"b", "\xc3\xa9", "B", "a_b", "a", "aB"}) map->Add(key, 1);
  EXPECT_EQ(withoutMemstats(reg.Render()),
            "{\n\"B\": {},\n\"a\": \"text\",\n\"memstats\": M,\n"
            "\"z\": {\"B\": 1, \"a\": 1, \"aB\": 1, \"a_b\": 1, \"b\": 1, \"\xc3\xa9\": 1},\n"
            "\"\xc3\xa9\": {}\n}\n");
}

TEST(Registry, NamesAreUnique) {
  Registry reg;
  reg.NewMap("proxy");
  EXPECT_THROW(reg.NewMap("proxy"), std::invalid_argument);
  // Nothing was published under this name here, yet it is taken, since the document carries its
  // own memstats entry.
  EXPECT_THROW(reg.PublishString("memstats", "1"), std::invalid_argument);
}

TEST(Map, CountersAndTextValues) {
  struct step {
    const char* name;
    void (*apply)(Map&);
    const char* json;
    int64_t bind_reqs;
  };
  const step steps[] = {
      {"absent", [](Map&) {}, "{}", 0},
      {"first add creates at 0", [](Map& m) { m.Add("bind_reqs", 1); }, R"({"bind_reqs": 1})", 1},
      {"negative delta", [](Map& m) { m.Add("bind_reqs", -3); }, R"({"bind_reqs": -2})", -2},
      {"add to a text key leaves it", [](Map& m) { m.SetString("v", "0.1"); m.Add("v", 5); },
       R"({"bind_reqs": -2, "v": 0.1})", -2},
      {"text replaces a counter", [](Map& m) { m.SetString("bind_reqs", "null"); },
       R"({"bind_reqs": null, "v": 0.1})", 0},
      {"wraps past the maximum",
       [](Map& m) { m.Add("n", INT64_MAX); m.Add("n", 2); },
       R"({"bind_reqs": null, "n": -9223372036854775807, "v": 0.1})", 0},
  };
  Registry reg;
  auto map = reg.NewMap("m");
  // All steps share one map, so each expected text includes what the earlier ones left, and the
  // order of the table matters. In the last step INT64_MAX + 2 wraps to INT64_MIN + 1, which is
  // -9223372036854775807.
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    s.apply(*map);
    std::string out;
    map->WriteJSON(out);
    EXPECT_EQ(out, s.json);
    EXPECT_EQ(map->Get("bind_reqs"), s.bind_reqs);
  }
}

TEST(Registry, MemstatsHoldsTheProcessFigures) {
  const auto mem = nlohmann::json::parse(MemStatsJSON());
  for (const char* key : {"HeapInuse", "HeapSys", "MaxRSS", "RSS"}) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(mem.contains(key));
    EXPECT_TRUE(mem[key].is_number_unsigned());
  }
  EXPECT_GT(mem["MaxRSS"].get<uint64_t>(), 0u);
  EXPECT_GT(mem["RSS"].get<uint64_t>(), 0u);
}

TEST(AppendJSONString, EscapesWhatJSONNeeds) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", R"("a\"b\\c")"},
      {std::string("\n\t\r\x01\x1f", 5), R"("\n\t\r\u0001\u001f")"},
      {"\xc3\xa9/", "\"\xc3\xa9/\""},
  };
  std::string replaced;
  // This case stays out of the table because the byte 0xFF is not valid UTF-8 and becomes U+FFFD,
  // so parsing the result would not give the input back.
  AppendJSONString(replaced, "a\xff");
  EXPECT_EQ(replaced, "\"a\xef\xbf\xbd\"");
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    std::string out;
    AppendJSONString(out, in);
    EXPECT_EQ(out, want);
    EXPECT_EQ(nlohmann::json::parse(out).get<std::string>(), in);
  }
}

// Counts through handles join those by key, survive the thread that made them, and
// never reach a map other than their own, even one made where a dead map was.
TEST(Registry, CounterHandles) {
  {
    Registry reg;
    auto map = reg.NewMap("m");
    const Counter hits = map->CounterFor("hits");
    const Counter text = map->CounterFor("t");
    EXPECT_EQ(withoutMemstats(reg.Render()), "{\n\"m\": {},\n\"memstats\": M\n}\n")
        << "resolving a handle publishes nothing";
    hits.Add(2);
    map->Add("hits", 1);
    std::thread([&] { hits.Add(4); }).join();
    map->SetString("t", "\"x\"");
    text.Add(5);
    Counter{}.Add(1);
    // 2 and 4 through the handle plus 1 by key; the 4 came from a thread that has already ended.
    EXPECT_EQ(map->Get("hits"), 7);
    EXPECT_EQ(map->Get("t"), 0);
    EXPECT_EQ(withoutMemstats(reg.Render()), "{\n\"m\": {\"hits\": 7, \"t\": \"x\"},\n\"memstats\": M\n}\n");
  }
  // A thread that outlives a map it counted in, then counts in a new one.
  std::atomic<int> step{0};
  std::shared_ptr<Map> second;
  auto first = std::make_unique<Registry>();
  std::thread worker([&] {
    first->NewMap("old")->Add("n", 1);
    step = 1;
    while (step != 2) std::this_thread::yield();
    second->Add("n", 3);
  });
  while (step != 1) std::this_thread::yield();
  // The worker is still alive and has counted in the map that goes away here. If its earlier count
  // of 1 leaked into the new map, the final value would not be 3.
  first.reset();
  Registry reg;
  second = reg.NewMap("new");
  // second must be assigned before this store: the worker reads it only after seeing 2, so the
  // atomic orders the two accesses.
  step = 2;
  worker.join();
  EXPECT_EQ(second->Get("n"), 3);
}

// Writers count a request and then its success, as the backends do; a rendering
// that caught a map half-updated would show more successes than requests.
TEST(Registry, ConcurrentWritersWhileRendering) {
  Registry reg;
  auto frontend = reg.NewMap("proxy_frontend");
  auto backend = reg.NewMap("proxy_backend");
  constexpr int writers = 8, rounds = 5000;
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w)
    threads.emplace_back([&, w] {
      for (int i = 0; i < rounds; ++i) {
        // The request is counted first, so successes can at no moment exceed requests, which is
        // what the renderer checks.
        frontend->Add("bind_reqs", 1);
        frontend->Add("bind_successes", 1);
        if (w == 0 && i % 100 == 0) backend->SetString("servers", "[" + std::to_string(i) + "]");
      }
    });
  int renderings = 0;
  int64_t lastReqs = 0;
  // do-while: on a busy machine the writers may finish before the renderer runs.
  std::thread renderer([&] {
    do {
      const auto doc = nlohmann::json::parse(reg.Render());
      const auto& f = doc["proxy_frontend"];
      // Until the first Add the map renders as {}, so a missing key counts as 0.
      const int64_t reqs = f.value("bind_reqs", int64_t{0});
      const int64_t successes = f.value("bind_successes", int64_t{0});
      EXPECT_LE(successes, reqs);
      EXPECT_GE(reqs, lastReqs);
      lastReqs = reqs;
      ++renderings;
    } while (!done.load());
  });
  for (auto& t : threads) t.join();
  done = true;
  renderer.join();
  EXPECT_GT(renderings, 0);
  EXPECT_EQ(frontend->Get("bind_reqs"), writers * rounds);
  EXPECT_EQ(frontend->Get("bind_successes"), writers * rounds);
  // Writer 0 sets the text at i = 0, 100, 200 and so on; the last multiple of 100 below 5000 is
  // 4900.
  EXPECT_EQ(nlohmann::json::parse(reg.Render())["proxy_backend"]["servers"][0], 4900);
}

}  // namespace
}  // namespace veyrun::stats
