/*
 * Checks routing, the token, the health route, content type detection and path decoding by calling
 * the functions directly, without a socket. Tables hold inputs and expected answers, and
 * SCOPED_TRACE names the row that failed. The log and the statistics and metrics registries are
 * shared by the whole process, and two tests compare registry output literally, so counting or
 * registering something in another test here can break them.
 */
#include "webapi/detail/routes.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "logging/logging.h"
#include "service/statistics/service_maps.h"
#include "stats/metrics_writer.h"
#include "stats/stats.h"
#include "webapi/detail/bindata.h"

namespace veyrun {
namespace {

// Binary mode keeps the bytes as they are in the source tree. A file that cannot be opened gives
// an empty string, which then differs from the served asset.
std::string sourceAsset(const std::string& name) {
  std::ifstream in(std::string(VEYRUN_SOURCE_DIR) + "/" + name, std::ios::binary);
  std::ostringstream data;
  data << in.rdbuf();
  return data.str();
}

std::string contentType(const webResponse& res) {
  const std::string* ct = res.Header("content-type");
  // The marker lets a missing header show up as a readable mismatch instead of a null dereference.
  return ct ? *ct : "<none>";
}

TEST(Routes, EveryRouteStatusAndContentType) {
  // Turned on for the messages in the logged column and off again at the end, since log outlives
  // this test.
  log.SetDebug(true);
  const ServeMux mux = NewAPIMux();
  const std::string html = "text/html; charset=utf-8", text = "text/plain; charset=utf-8";
  // An empty body or logged field means that this part is not checked for the row. The lower-case
  // "get" row expects 405 because HTTP method names are case-sensitive.
  const struct {
    const char* method;
    const char* path;
    unsigned status;
    std::string type;
    std::string body;  // an asset's name, "" for not checked
    std::string logged;
  } cases[] = {
      {"GET", "/", 200, html, "assets/index.html", "Web: /"},
      {"POST", "/", 405, text, "", ""},
      {"HEAD", "/", 200, html, "assets/index.html", ""},
      {"GET", "/index.html", 404, text, "", "Web 404"},
      {"GET", "/debug", 404, text, "", "Web: /debug"},
      {"GET", "/debug/vars/", 404, text, "", "Web 404"},
      {"GET", "/assets/veyrun.js", 200, "application/javascript", "assets/veyrun.js", ""},
      {"PUT", "/assets/veyrun.css", 405, text, "", ""},
      {"GET", "/assets/index.html", 200, html, "assets/index.html", ""},
      {"GET", "/assets/other.js", 404, text, "", "Asset assets/other.js not found"},
      {"GET", "/assets/Veyrun.css", 404, text, "", "Asset assets/Veyrun.css not found"},
      {"GET", "/assets/", 404, text, "", "Asset assets/ not found"},
      {"GET", "/assets/x\nERRO forged", 404, text, "", "Asset assets/x\\x0aERRO forged not found"},
      {"GET", "/x\r\n", 404, text, "", "Web: /x\\x0d\\x0a\n"},
      {"GET", "/assets", 404, text, "", "Web 404"},
      {"DELETE", "/debug/vars", 405, text, "", ""},
      {"GET", "/metrics", 200, "text/plain; version=0.0.4; charset=utf-8", "", ""},
      {"GET", "/metrics/", 404, text, "", "Web 404"},
      {"get", "/", 405, text, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    // Capturing anew for each row keeps a message logged by an earlier one from satisfying this
    // check.
    testing::internal::CaptureStderr();
    const webResponse res = HandleWebRequest(mux, "", {c.method, c.path, ""});
    const std::string logged = testing::internal::GetCapturedStderr();
    EXPECT_EQ(res.Status, c.status);
    EXPECT_EQ(contentType(res), c.type);
    // The HEAD row expects the full asset as well, so leaving out the body is not the job of this
    // layer.
    if (!c.body.empty()) {
      EXPECT_EQ(res.Body, sourceAsset(c.body));
    }
    // The rows with line breaks in the path expect them written as \x0a and \x0d, so that a
    // request cannot begin a log line of its own.
    if (!c.logged.empty()) {
      EXPECT_NE(logged.find(c.logged), std::string::npos) << logged;
    }
    if (c.status == 405) {
      ASSERT_NE(res.Header("Allow"), nullptr);
      EXPECT_EQ(*res.Header("Allow"), "GET, HEAD");
    }
    if (c.status == 404) {
      EXPECT_EQ(res.Body, "404 page not found\n");
      ASSERT_NE(res.Header("X-Content-Type-Options"), nullptr);
    }
  }
  log.SetDebug(false);
}

TEST(Routes, StatisticsDocumentIsTheRegistry) {
  // The stringer's text appears in the document without quotes, which is why version is compared
  // with the number 0.1.
  stats_general().Set("version", stats::stringer{"0.1"});
  const webResponse res = HandleWebRequest(NewAPIMux(), "", {"GET", "/debug/vars", ""});
  const auto doc = nlohmann::json::parse(res.Body);
  EXPECT_EQ(doc["proxy"]["version"], 0.1);
  EXPECT_TRUE(doc["memstats"].is_object());
  // Parsing would hide order and spacing, so the raw text is checked as well: memstats comes first
  // and the three proxy maps end the document. The empty proxy_backend and proxy_frontend hold
  // only while nothing in this process has counted into them.
  EXPECT_TRUE(res.Body.starts_with("{\n\"memstats\": {"));
  EXPECT_TRUE(res.Body.ends_with(",\n\"proxy\": {\"version\": 0.1},\n\"proxy_backend\": {},\n"
                                 "\"proxy_frontend\": {}\n}\n"))
      << res.Body;
}

TEST(Routes, MetricsDocumentIsTheRegistrysAndMetricsOpenExemptsOnlyIt) {
  // The callback captures nothing, so it stays valid however long the registry keeps it.
  stats::AddMetrics([](stats::MetricsWriter& out) {
    out.Family("veyrun_test_gauge", "gauge", "A test.");
    out.Sample("veyrun_test_gauge", {}, 3);
  });
  const struct {
    const char* path;
    OpenPaths open;
    unsigned status;
  } cases[] = {
      {"/metrics", {.Metrics = true}, 200},
      {"/metrics", {.Health = true}, 401},
      {"/metrics/x", {.Metrics = true}, 401},
      {"/debug/vars", {.Metrics = true}, 401},
      {"/healthz", {.Metrics = true}, 401},
  };
  // The requests carry no credentials although a token is set, so 200 can come only from the open
  // flag. Each flag frees its own path: Metrics does not open /healthz or /metrics/x.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const webResponse res = HandleWebRequest(NewAPIMux(), "tok", {"GET", c.path, ""}, c.open);
    EXPECT_EQ(res.Status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(res.Body, "# HELP veyrun_test_gauge A test.\n# TYPE veyrun_test_gauge gauge\nveyrun_test_gauge 3\n");
    }
  }
}

// A pattern ending in a slash covers everything below it, one without matches that path alone. So
// /a/bc falls to /a/ rather than /a/b, and /a, which /a/ does not cover, goes to the root.
TEST(ServeMux, LongestPatternWins) {
  ServeMux mux;
  auto answer = [](std::string body) {
    // The handler holds its own copy of body, because the parameter is gone once answer returns.
    return [body](const webRequest&) {
      webResponse res;
      res.Body = body;
      return res;
    };
  };
  mux.Handle("/", answer("root"));
  mux.Handle("/a/", answer("a-tree"));
  mux.Handle("/a/b", answer("a-b"));
  mux.Handle("/a/b/", answer("a-b-tree"));
  const std::pair<const char*, const char*> cases[] = {
      {"/", "root"},        {"/x", "root"},         {"/a", "root"},          {"/a/", "a-tree"},
      {"/a/x", "a-tree"},   {"/a/b", "a-b"},        {"/a/bc", "a-tree"},     {"/a/b/", "a-b-tree"},
      {"/a/b/c/d", "a-b-tree"},
  };
  for (const auto& [path, want] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(mux.Serve({"GET", path, ""}).Body, want);
  }
  // With no pattern registered, even the root path has to give 404.
  ServeMux empty;
  EXPECT_EQ(empty.Serve({"GET", "/", ""}).Status, 404u);
}

// Builds the value of a Basic Authorization header by encoding userPass in base64, so that the
// table of credentials can be written in plain text.
std::string basic(std::string_view userPass) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < userPass.size(); i += 3) {
    // Three bytes make 24 bits, read as four 6-bit indexes: "u:s" is 0x753A73, giving 29, 19, 41,
    // 51 and so "dTpz". The cast to uint8_t stops a negative char from setting the upper bits.
    const uint32_t n = uint32_t(uint8_t(userPass[i])) << 16 | uint32_t(uint8_t(userPass[i + 1])) << 8 |
                       uint8_t(userPass[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += alphabet[(n >> s) & 63];
  }
  // One byte left over fills two characters and takes two padding signs: "a" becomes "YQ==". When
  // the length is a multiple of three, neither branch runs.
  if (i + 1 == userPass.size()) {
    const uint32_t n = uint32_t(uint8_t(userPass[i])) << 16;
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == userPass.size()) {
    // Two bytes left over fill three characters and take one padding sign: "ok" becomes "b2s=".
    const uint32_t n = uint32_t(uint8_t(userPass[i])) << 16 | uint32_t(uint8_t(userPass[i + 1])) << 8;
    for (int s = 18; s >= 6; s -= 6) out += alphabet[(n >> s) & 63];
    out += "=";
  }
  return "Basic " + out;
}

TEST(SecretToken, CheckedOnEveryRoute) {
  // The colon in the token is deliberate: user and password have to be split at the first colon,
  // or "admin:s3cret:tok" would lose part of its password.
  const std::string token = "s3cret:tok";
  // The lower-case scheme row cuts the 6 characters of "Basic " from the encoded value to put its
  // own spelling in front. Near misses, such as a prefix of the token or the token plus one
  // character, must be refused.
  const struct {
    std::string name;
    std::string authorization;
    bool ok;
  } cases[] = {
      {"none", "", false},
      {"basic, any user", basic("admin:s3cret:tok"), true},
      {"basic, empty user", basic(":s3cret:tok"), true},
      {"basic, lower-case scheme", "basic " + basic("u:s3cret:tok").substr(6), true},
      {"basic, wrong password", basic("admin:s3cret"), false},
      {"basic, token as user", basic("s3cret:tok:"), false},
      {"basic, no colon", basic("s3crettok"), false},
      {"basic, bad base64", "Basic !!!!", false},
      {"basic, bad length", "Basic YWI", false},
      {"bearer", "Bearer s3cret:tok", true},
      {"bearer, other case and blanks", "bEARER   s3cret:tok  ", true},
      {"bearer, prefix of the token", "Bearer s3cret", false},
      {"bearer, token plus more", "Bearer s3cret:tokX", false},
      {"bearer, nothing", "Bearer", false},
      {"other scheme", "Digest s3cret:tok", false},
      {"token alone", "s3cret:tok", false},
  };
  const ServeMux mux = NewAPIMux();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Authorized(c.authorization, token), c.ok);
    // An empty token switches the check off, whatever the header holds.
    EXPECT_TRUE(Authorized(c.authorization, ""));
    // The path /nothing has no route. A refused caller must get 401 there too, not 404, so the
    // answer does not tell which paths exist.
    for (const char* path : {"/", "/assets/veyrun.js", "/debug/vars", "/metrics", "/nothing"}) {
      SCOPED_TRACE(path);
      const webResponse res = HandleWebRequest(mux, token, {"GET", path, c.authorization});
      if (c.ok) {
        // The exact status varies by path, 404 for /nothing for example, so the check is just that
        // the token was accepted.
        EXPECT_NE(res.Status, 401u);
        continue;
      }
      EXPECT_EQ(res.Status, 401u);
      ASSERT_NE(res.Header("WWW-Authenticate"), nullptr);
      EXPECT_EQ(*res.Header("WWW-Authenticate"), "Basic realm=\"veyrun\", charset=\"UTF-8\"");
      // The word is a key of the statistics document, which a refusal must not contain.
      EXPECT_EQ(res.Body.find("proxy"), std::string::npos);
    }
  }
}

TEST(Health, StatusFollowsTheCheckAndHealthCheckOpenExemptsOnlyIt) {
  bool healthy = true;
  // The check captures healthy by reference, so one mux sees the value that each row sets before
  // its request.
  const ServeMux mux = NewAPIMux([&healthy] { return healthy; });
  const std::string token = "tok";
  // A null body means that it is not compared. The unhealthy rows expect 503 with and without the
  // token, so opening the route does not change what it reports.
  const struct {
    const char* name;
    bool healthy;
    std::string path;
    std::string authorization;
    bool open;
    unsigned status;
    const char* body;
  } cases[] = {
      {"healthy", true, "/healthz", "Bearer tok", false, 200, "ok\n"},
      {"no upstream", false, "/healthz", "Bearer tok", false, 503, "unavailable\n"},
      {"token required", true, "/healthz", "", false, 401, nullptr},
      {"open for load balancers", true, "/healthz", "", true, 200, "ok\n"},
      {"open and unhealthy", false, "/healthz", "", true, 503, "unavailable\n"},
      {"open exempts nothing else", true, "/debug/vars", "", true, 401, nullptr},
      {"open exempts no path below it", true, "/healthz/x", "", true, 401, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    healthy = c.healthy;
    // The flag lifts the token check for /healthz alone; the rows for /debug/vars and /healthz/x
    // still expect 401 with it set.
    const webResponse res = HandleWebRequest(mux, token, {"GET", c.path, c.authorization}, {.Health = c.open});
    EXPECT_EQ(res.Status, c.status);
    if (c.body) {
      EXPECT_EQ(res.Body, c.body);
    }
  }
  // Without a check (and without a token) the route answers ok.
  EXPECT_EQ(HandleWebRequest(NewAPIMux(), "", {"GET", "/healthz", ""}).Status, 200u);
}

// Leading blanks and letter case do not matter, but a tag name has to end where the known one
// does: "<p>" counts as HTML while "<pre>" does not. The binary row passes its length of 4 because
// a zero byte would otherwise end the string early.
TEST(DetectContentType, FromTheFirstBytes) {
  const std::pair<std::string, std::string> cases[] = {
      {"<!DOCTYPE html>\n<html>", "text/html; charset=utf-8"},
      {"\n  <HTML lang=en>", "text/html; charset=utf-8"},
      {"<p>hi", "text/html; charset=utf-8"},
      {"<pre>", "text/plain; charset=utf-8"},
      {"plain words", "text/plain; charset=utf-8"},
      {std::string("\x1f\x8b\x08\x00", 4), "application/octet-stream"},
  };
  for (const auto& [body, want] : cases) {
    SCOPED_TRACE(body);
    EXPECT_EQ(DetectContentType(body), want);
  }
}

TEST(RequestPath, DecodesOriginAndAbsoluteForms) {
  // Query and fragment are cut off, and an absolute URL without a path gives "/". Escapes are
  // decoded once: in "/100%25%41" the %25 becomes a percent sign that is not combined with what
  // follows, giving "/100%A". Dots are decoded but not resolved, so "/%2e%2E" stays "/..".
  const std::pair<const char*, const char*> good[] = {
      {"/", "/"},
      {"/debug/vars?x=1", "/debug/vars"},
      {"/assets/veyrun%2Ejs", "/assets/veyrun.js"},
      {"/a%20b#frag", "/a b"},
      {"/%2e%2E", "/.."},
      {"/100%25%41", "/100%A"},
      {"http://localhost:8080/debug/vars", "/debug/vars"},
      {"HTTPS://h", "/"},
      {"http://h?q", "/"},
  };
  for (const auto& [target, want] : good) {
    SCOPED_TRACE(target);
    std::string path;
    ASSERT_TRUE(RequestPath(target, path));
    EXPECT_EQ(path, want);
  }
  // Refused are targets without a leading slash, schemes other than http and https, and a percent
  // sign not followed by two hex digits. In "/%%41" the first percent sign is followed by another
  // one, so the valid %41 after it does not help.
  for (const char* target : {"*", "", "debug/vars", "/%", "/%4", "/%zz", "/%4G", "/%%41", "/a%2", "ftp://h/x"}) {
    SCOPED_TRACE(target);
    std::string path;
    EXPECT_FALSE(RequestPath(target, path));
  }
}

}  // namespace
}  // namespace veyrun
