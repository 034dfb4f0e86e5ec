// /metrics of the built binary as Prometheus's own tools read it: promtool's
// lint and the Python client's parser, over the config backend and the proxy
// backend with one upstream up and one down.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/integration/client_directory.h"
#include "tests/support/unpacked_clients.h"
#include "tests/integration/veyrun_process.h"
#include "tests/support/port.h"
#include "tests/support/slapd/slapd.h"
#include "tests/webapi/http_client.h"

namespace veyrun::integration {
namespace {

using namespace std::chrono_literals;

// Prints every sample as `name{label="value",...} value`, labels sorted, and
// every family as `# TYPE name type`.
constexpr const char* parseScript = R"(
import sys
from prometheus_client.parser import text_string_to_metric_families
for family in text_string_to_metric_families(sys.stdin.read()):
    print(f"# TYPE {family.name} {family.type}")
    for s in family.samples:
        labels = ",".join(f'{k}="{v}"' for k, v in sorted(s.labels.items()))
        print(f"{s.name}{{{labels}}} {s.value!r}" if labels else f"{s.name} {s.value!r}")
)";

using parsedMetrics = std::map<std::string, std::string>;  // sample or "# TYPE name" -> value or type

// Runs the document through the Python parser and splits each printed line into a map entry, so
// tests can look samples up by their full name. When the parser rejects the text, the failure is
// recorded here and the map holds only what was printed before, often nothing.
parsedMetrics parse(const std::string& text) {
  const auto run = testsupport::RunProcess({"/usr/bin/python3", "-c", parseScript}, {}, 30s, text);
  EXPECT_EQ(run.ExitCode, 0) << run.Stderr;
  parsedMetrics out;
  std::istringstream lines(run.Stdout);
  for (std::string line; std::getline(lines, line);) {
    const size_t space = line.rfind(' ');
    // The last space is the divider because a label value may contain spaces itself. "# TYPE
    // veyrun_open_connections gauge" thus becomes the key "# TYPE veyrun_open_connections" with
    // the value "gauge".
    if (space != std::string::npos) out[line.substr(0, space)] = line.substr(space + 1);
  }
  return out;
}

// promtool's lint prints nothing for a clean document.
void expectPromtoolClean(const std::string& text) {
  const std::string promtool = testsupport::UnpackedClients() + "/usr/bin/promtool";
  const auto run = testsupport::RunProcess({promtool, "check", "metrics"}, {}, 30s, text);
  EXPECT_EQ(run.ExitCode, 0) << run.Stdout << run.Stderr;
  // Both streams are joined so that a remark on either one fails the test, and the failure message
  // shows its text.
  EXPECT_EQ(run.Stdout + run.Stderr, "");
}

// The OpenLDAP tools exit with the LDAP result code of a refused bind, so wantExit is that code:
// 49 for invalid credentials, 51 for busy, 0 for success. argv must hold at least the program's
// name.
void runClient(std::vector<std::string> argv, int wantExit) {
  SCOPED_TRACE(argv[0]);
  const auto run = testsupport::RunProcess(argv, {}, 20s);
  EXPECT_EQ(run.ExitCode, wantExit) << run.Stdout << run.Stderr;
}

// A client connection that sends nothing, for the open connections gauge.
class idleConnection {
 public:
  // A failed socket() needs no check of its own: connect() on descriptor -1 fails too and is
  // reported. EXPECT is used because googletest's ASSERT macros return from the function, which a
  // constructor does not allow.
  explicit idleConnection(uint16_t port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  ~idleConnection() { close(fd_); }
  // The object owns its descriptor; a copy would close the same number a second time, perhaps
  // after it was given to another socket.
  idleConnection(const idleConnection&) = delete;
  idleConnection& operator=(const idleConnection&) = delete;

 private:
  int fd_;
};

// The document once every sample of `want` reads its value (a connection's end
// is counted a moment after the client has gone, and leaves the open
// connections after that), or the last one seen.
std::string scrapeOnce(const std::string& url, const httpOptions& options, const parsedMetrics& want) {
  // Tries at most 50 times with 100 ms between, so it waits about 5 s plus the time of the fetches
  // and parser runs. Running out of tries is not a failure here: the last text is returned and the
  // caller's expectSamples names the sample that is off. Status and content type are checked on
  // each try.
  std::string text;
  for (int i = 0; i < 50; ++i) {
    const auto res = fetch(url, options);
    EXPECT_EQ(res.Status, 200);
    EXPECT_EQ(res.Headers.at("content-type"), "text/plain; version=0.0.4; charset=utf-8");
    text = res.Body;
    const parsedMetrics got = parse(text);
    // Values are compared as strings in the form Python prints, so a count of three has to be
    // given as "3.0". An empty want is satisfied by the first document.
    if (std::all_of(want.begin(), want.end(), [&got](const auto& w) {
          const auto it = got.find(w.first);
          return it != got.end() && it->second == w.second;
        }))
      break;
    std::this_thread::sleep_for(100ms);
  }
  return text;
}

void expectSamples(const parsedMetrics& got, const parsedMetrics& want) {
  for (const auto& [sample, value] : want) {
    SCOPED_TRACE(sample);
    // ASSERT leaves only this function, not the test: the samples after a missing one go
    // unchecked, but the caller continues. It also keeps got.at from throwing.
    ASSERT_TRUE(got.contains(sample));
    EXPECT_EQ(got.at(sample), value);
  }
}

// Plain LDAP and the web API with a token on loopback; the backend follows.
std::string frontendAndAPI(uint16_t ldapPort, uint16_t apiPort, std::string_view apiExtra = "") {
  // apiExtra is placed last in the [API] table, since a key belongs to the table header above it;
  // what the caller appends must therefore begin with a table header of its own.
  return fmt::format(R"(
[Frontend]
Listen = "127.0.0.1:{}"
TLS = false

[API]
Enabled = true
Listen = "127.0.0.1:{}"
SecretToken = "t0ken"
{}
)",
                     ldapPort, apiPort, apiExtra);
}

TEST(PrometheusScrape, ConfigBackendWithMetricsOpen) {
  testsupport::TempDir dir;
  const uint16_t ldapPort = testsupport::FreePort(), apiPort = testsupport::FreePort();
  // With MetricsOpen set, the scrapes below pass no token, although the API has one configured.
  RunningVeyrun veyrun(dir, frontendAndAPI(ldapPort, apiPort, "MetricsOpen = true") + DirectoryConfig());
  ASSERT_TRUE(veyrun.WaitListening()) << veyrun.Process().Stderr();
  ASSERT_TRUE(testsupport::WaitForPort(apiPort, 10s));
  const std::string base = fmt::format("http://127.0.0.1:{}", apiPort);
  const std::string ldap = fmt::format("ldap://127.0.0.1:{}", ldapPort);
  const std::string alice = directory::AliceDN, password = directory::AlicePassword;

  // These three clients fix the counts expected below: three binds of which two succeed, one
  // search, and three connections that end.
  runClient({"ldapwhoami", "-x", "-H", ldap, "-D", alice, "-w", "wrong"}, 49);
  runClient({"ldapwhoami", "-x", "-H", ldap, "-D", alice, "-w", password}, 0);
  runClient({"ldapsearch", "-x", "-H", ldap, "-D", alice, "-w", password, "-b", directory::BaseDN, "(uid=alice)"},
            0);
  // Opened after the clients and named, so that it lives to the end of the test; a temporary would
  // be closed before the scrape and the gauge would read 0.
  const idleConnection idle(ldapPort);
  // Both samples are awaited because they settle at different moments: the third close may be
  // counted while that connection still stands among the open ones, giving 2 instead of 1.
  const std::string text = scrapeOnce(base + "/metrics", {},
                                      {{"veyrun_closes_total{side=\"frontend\"}", "3.0"}, {"veyrun_open_connections", "1.0"}});
  expectPromtoolClean(text);
  const parsedMetrics got = parse(text);
  // Keys must match the parser's output, with labels in alphabetical order (result before side)
  // and the counter's family named without "_total", which only its samples carry.
  expectSamples(got, {
                         {"# TYPE veyrun_build_info", "gauge"},
                         {"veyrun_build_info{backend=\"config\",version=\"0.1\"}", "1.0"},
                         {"# TYPE veyrun_bind_requests", "counter"},
                         {"veyrun_bind_requests_total{side=\"frontend\"}", "3.0"},
                         {"veyrun_bind_results_total{result=\"success\",side=\"frontend\"}", "2.0"},
                         {"veyrun_search_requests_total{side=\"frontend\"}", "1.0"},
                         {"veyrun_search_results_total{result=\"success\",side=\"frontend\"}", "1.0"},
                         {"veyrun_closes_total{side=\"frontend\"}", "3.0"},
                         {"veyrun_open_connections", "1.0"},
                         {"veyrun_bind_throttles_active{by=\"name_and_address\"}", "0.0"},
                         {"# TYPE veyrun_bind_duration_seconds", "histogram"},
                         {"veyrun_bind_duration_seconds_count", "3.0"},
                         {"veyrun_bind_duration_seconds_bucket{le=\"+Inf\"}", "3.0"},
                         {"veyrun_search_duration_seconds_count", "1.0"},
                         {"veyrun_search_duration_seconds_bucket{le=\"10\"}", "1.0"},
                     });
  // A duration has no fixed value to compare with, so only its sign is checked.
  EXPECT_GT(std::stod(got.at("veyrun_search_duration_seconds_sum")), 0);
  // Neither sample exists yet: the config backend has no upstream, and the throttle counter has no
  // frontend sample until a bind is throttled.
  EXPECT_FALSE(got.contains("veyrun_upstream_up"));
  EXPECT_FALSE(got.contains("veyrun_bind_throttled_total{side=\"frontend\"}"));

  // Five wrong passwords throttle bob from this address; the sixth bind is
  // refused before the backend sees it.
  for (int i = 0; i < 5; ++i) runClient({"ldapwhoami", "-x", "-H", ldap, "-D", directory::BobDN, "-w", "wrong"}, 49);
  // The password is the right one, so the refusal can come only from the throttle.
  runClient({"ldapwhoami", "-x", "-H", ldap, "-D", directory::BobDN, "-w", directory::BobPassword}, 51);
  const std::string throttled =
      scrapeOnce(base + "/metrics", {}, {{"veyrun_bind_throttled_total{side=\"frontend\"}", "1.0"}});
  expectPromtoolClean(throttled);
  // Bind requests are the 3 from before plus bob's 5 wrong ones, 8 in all. The throttled bind is
  // missing from that counter but is timed, which makes the duration count 9. One throttle is
  // active for bob's name with this address, and none for the address as a whole.
  expectSamples(parse(throttled), {
                                      {"veyrun_bind_throttled_total{side=\"frontend\"}", "1.0"},
                                      {"veyrun_bind_requests_total{side=\"frontend\"}", "8.0"},
                                      {"veyrun_bind_duration_seconds_count", "9.0"},
                                      {"# TYPE veyrun_bind_throttles_active", "gauge"},
                                      {"veyrun_bind_throttles_active{by=\"name_and_address\"}", "1.0"},
                                      {"veyrun_bind_throttles_active{by=\"address\"}", "0.0"},
                                  });

  // The exemption is for /metrics alone.
  EXPECT_EQ(fetch(base + "/debug/vars").Status, 401);
  // MetricsOpen must not open the rest of the API, so requests without the token still get 401.
  EXPECT_EQ(fetch(base + "/").Status, 401);
}

TEST(PrometheusScrape, ProxyBackendBehindTheToken) {
  testsupport::Slapd slapd;
  testsupport::TempDir dir;
  const uint16_t ldapPort = testsupport::FreePort(), apiPort = testsupport::FreePort();
  // Nothing is started on this port, which makes it the upstream that is down.
  const uint16_t closedPort = testsupport::FreePort();
  RunningVeyrun veyrun(dir, frontendAndAPI(ldapPort, apiPort) + fmt::format(R"(
[Backend]
Datastore = "ldap"
Servers = ["ldap://127.0.0.1:{}", "ldap://127.0.0.1:{}"]
ConnectTimeout = 2
OperationTimeout = 10
)",
                                                                         slapd.Port(), closedPort));
  ASSERT_TRUE(veyrun.WaitListening()) << veyrun.Process().Stderr();
  ASSERT_TRUE(testsupport::WaitForPort(apiPort, 10s));
  const std::string url = fmt::format("http://127.0.0.1:{}/metrics", apiPort);
  const std::string ldap = fmt::format("ldap://127.0.0.1:{}", ldapPort);
  const std::string alice(testsupport::Slapd::AliceDN);

  // Without MetricsOpen the token is required, and the refusal must not carry any sample in its
  // body.
  const auto denied = fetch(url);
  EXPECT_EQ(denied.Status, 401);
  EXPECT_EQ(denied.Body.find("veyrun_"), std::string::npos);

  // One good and one wrong password give one success and one error at the frontend.
  runClient({"ldapwhoami", "-x", "-H", ldap, "-D", alice, "-w", std::string(testsupport::Slapd::AlicePassword)}, 0);
  runClient({"ldapwhoami", "-x", "-H", ldap, "-D", alice, "-w", "wrong"}, 49);
  httpOptions token;
  // The same token as in the configuration written by frontendAndAPI.
  token.Headers = {"Authorization: Bearer t0ken"};
  // Waits for the connections to the upstream as well, since they are counted as closed on the
  // backend side, apart from the clients' own two.
  const std::string text = scrapeOnce(url, token, {{"veyrun_closes_total{side=\"backend\"}", "2.0"}});
  expectPromtoolClean(text);
  const parsedMetrics got = parse(text);
  const std::string up = fmt::format("{{server=\"ldap://127.0.0.1:{}\"}}", slapd.Port());
  const std::string down = fmt::format("{{server=\"ldap://127.0.0.1:{}\"}}", closedPort);
  expectSamples(got, {
                         {"veyrun_build_info{backend=\"ldap\",version=\"0.1\"}", "1.0"},
                         {"# TYPE veyrun_upstream_up", "gauge"},
                         {"veyrun_upstream_up" + up, "1.0"},
                         {"veyrun_upstream_up" + down, "0.0"},
                         {"veyrun_upstream_ping_seconds" + down, "0.0"},
                         {"veyrun_bind_results_total{result=\"success\",side=\"frontend\"}", "1.0"},
                         {"veyrun_bind_results_total{result=\"error\",side=\"frontend\"}", "1.0"},
                         {"veyrun_closes_total{side=\"frontend\"}", "2.0"},
                         {"veyrun_closes_total{side=\"backend\"}", "2.0"},
                         {"veyrun_bind_duration_seconds_count", "2.0"},
                     });
  // The time measured for the live server varies; it must be above the 0 that stands for the
  // server that is down, and below 2 s, the ConnectTimeout configured above.
  const double ping = std::stod(got.at("veyrun_upstream_ping_seconds" + up));
  EXPECT_GT(ping, 0);
  EXPECT_LT(ping, 2);
}

}  // namespace
}  // namespace veyrun::integration
