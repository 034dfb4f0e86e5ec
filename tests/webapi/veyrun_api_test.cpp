// The web API of the built veyrun binary: the statistics document as binds and
// searches move it, HTTPS with the token, and the fatal exit on a missing certificate.
#include <regex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/integration/veyrun_process.h"
#include "tests/support/certs.h"
#include "tests/support/port.h"
#include "tests/webapi/http_client.h"

// Designated initialisers name only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace veyrun::integration {
namespace {

using namespace std::chrono_literals;

// Must agree with configText: the user's name, the name of the primary group 5501 as ou, and the
// BaseDN.
const std::string aliceDN = "cn=alice,ou=staff,dc=example,dc=com";

// Plain LDAP and the web API on loopback; alice's password is "wonderland".
std::string configText(uint16_t ldapPort, uint16_t apiPort, const std::string& apiExtra = "TLS = false") {
  // `apiExtra` is pasted in unchanged at the end of the [API] table, so it has to be complete TOML
  // lines for that table. The text is a format string: a literal brace in it would have to be
  // doubled.
  return fmt::format(R"(
[Frontend]
Listen = "127.0.0.1:{}"
TLS = false

[API]
Enabled = true
Listen = "127.0.0.1:{}"
{}

[Backend]
Datastore = "config"
BaseDN = "dc=example,dc=com"

[[Users]]
Name = "alice"
UnixID = 5001
PrimaryGroup = 5501
PassSHA256 = "a71a7c7011f53a1bab3642ec2ce12593f05230ace8de1e3e7645f69efac1443d"

[[Groups]]
Name = "staff"
UnixID = 5501
)",
                     ldapPort, apiPort, apiExtra);
}

// The memory figures change from one request to the next; with the object replaced by M, the rest
// can be compared as exact text. The pattern fixes the order and spacing of the keys, so a
// document laid out differently stays as it is and fails the comparison.
std::string withoutMemstats(const std::string& doc) {
  static const std::regex memstats(
      R"re("memstats": \{"HeapInuse": \d+, "HeapSys": \d+, "MaxRSS": \d+, "RSS": \d+\})re");
  return std::regex_replace(doc, memstats, R"("memstats": M)");
}

// The document once it reads `want` (connection ends are counted a moment after
// the client has gone), or the last one seen.
std::string documentOnce(const std::string& url, const std::string& want) {
  std::string doc;
  // Up to 50 tries with 100ms between them, about 5s plus the fetches. On a miss the last document
  // is returned, so the caller's EXPECT_EQ prints the difference.
  for (int i = 0; i < 50; ++i) {
    doc = withoutMemstats(fetch(url).Body);
    if (doc == want) break;
    std::this_thread::sleep_for(100ms);
  }
  return doc;
}

void runClient(std::vector<std::string> argv, int wantExit) {
  SCOPED_TRACE(argv[0]);
  const auto run = testsupport::RunProcess(argv, {}, 20s);
  EXPECT_EQ(run.ExitCode, wantExit) << run.Stdout << run.Stderr;
}

TEST(VeyrunWebAPI, DocumentAfterStartAndAfterBindsAndSearches) {
  testsupport::TempDir dir;
  const uint16_t ldapPort = testsupport::FreePort(), apiPort = testsupport::FreePort();
  RunningVeyrun veyrun(dir, configText(ldapPort, apiPort));
  ASSERT_TRUE(veyrun.WaitListening()) << veyrun.Process().Stderr();
  // LDAP and the web API listen on separate ports, and one being ready says nothing about the
  // other.
  ASSERT_TRUE(testsupport::WaitForPort(apiPort, 10s));
  const std::string url = fmt::format("http://127.0.0.1:{}/debug/vars", apiPort);
  const std::string ldap = fmt::format("ldap://127.0.0.1:{}", ldapPort);

  auto res = fetch(url);
  EXPECT_EQ(res.Status, 200);
  EXPECT_EQ(res.Headers["content-type"], "application/json; charset=utf-8");
  // Both counter maps start out empty: a key appears with its first count, not as a zero.
  EXPECT_EQ(withoutMemstats(res.Body),
            "{\n\"memstats\": M,\n\"proxy\": {\"version\": 0.1},\n\"proxy_backend\": {},\n\"proxy_frontend\": {}\n}\n");

  // The OpenLDAP tools exit with the LDAP result code: 49 is invalidCredentials, and 50 further
  // down is insufficientAccessRights.
  runClient({"ldapwhoami", "-x", "-H", ldap, "-D", aliceDN, "-w", "wrong"}, 49);
  runClient({"ldapwhoami", "-x", "-H", ldap, "-D", aliceDN, "-w", "wonderland"}, 0);
  // Two clients, one with a wrong password: 2 bind requests, 1 error, 1 success, and 2 closes
  // because each tool opens its own connection.
  std::string want =
      "{\n\"memstats\": M,\n\"proxy\": {\"version\": 0.1},\n\"proxy_backend\": {},\n"
      "\"proxy_frontend\": {\"bind_errors\": 1, \"bind_reqs\": 2, \"bind_successes\": 1, \"closes\": 2}\n}\n";
  EXPECT_EQ(documentOnce(url, want), want);

  // A search outside the base DN is refused; a second connection then searches
  // successfully.
  runClient({"ldapsearch", "-x", "-H", ldap, "-D", aliceDN, "-w", "wonderland", "-b", "dc=other,dc=org",
             "(uid=alice)"},
            50);
  runClient({"ldapsearch", "-x", "-H", ldap, "-D", aliceDN, "-w", "wonderland", "-b", "dc=example,dc=com",
             "(uid=alice)"},
            0);
  // Each search binds first, so requests go from 2 to 4, successes from 1 to 3 and closes from 2
  // to 4. The refused search counts as a request but not as a success: 2 against 1.
  want =
      "{\n\"memstats\": M,\n\"proxy\": {\"version\": 0.1},\n\"proxy_backend\": {},\n"
      "\"proxy_frontend\": {\"bind_errors\": 1, \"bind_reqs\": 4, \"bind_successes\": 3, \"closes\": 4, "
      "\"search_reqs\": 2, "
      "\"search_successes\": 1}\n}\n";
  EXPECT_EQ(documentOnce(url, want), want);
}

TEST(VeyrunWebAPI, HTTPSWithSecretToken) {
  testsupport::TempDir dir;
  const auto certs = testsupport::MakeTestCertificates(dir.Path());
  const uint16_t ldapPort = testsupport::FreePort(), apiPort = testsupport::FreePort();
  RunningVeyrun veyrun(dir, configText(ldapPort, apiPort,
                                       fmt::format("TLS = true\nCert = \"{}\"\nKey = \"{}\"\nSecretToken = \"t0ken\"",
                                                   certs.CertFile, certs.KeyFile)));
  ASSERT_TRUE(veyrun.WaitListening()) << veyrun.Process().Stderr();
  ASSERT_TRUE(testsupport::WaitForPort(apiPort, 10s));
  const std::string base = fmt::format("https://localhost:{}", apiPort);
  // The port already accepts connections, so the message needs only a short wait.
  EXPECT_TRUE(veyrun.Process().WaitForOutput(fmt::format("Starting HTTPS server on 127.0.0.1:{}", apiPort), 1s));

  auto denied = fetch(base + "/debug/vars", {.CAFile = certs.CAFile});
  EXPECT_EQ(denied.Status, 401);
  EXPECT_FALSE(denied.Headers["www-authenticate"].empty());
  EXPECT_EQ(fetch(base + "/debug/vars", {.CAFile = certs.CAFile, .Headers = {"Authorization: Bearer t0ken"}}).Status,
            200);
  // The token also works as the password of Basic authentication, and the page must come out
  // decompressed for its title to be found.
  auto page = fetch(base + "/", {.CAFile = certs.CAFile, .UserPassword = "admin:t0ken"});
  EXPECT_EQ(page.Status, 200);
  EXPECT_NE(page.Body.find("<title>Veyrun Status</title>"), std::string::npos);
}

TEST(VeyrunWebAPI, MissingCertificateEndsTheProcess) {
  testsupport::TempDir dir;
  const uint16_t ldapPort = testsupport::FreePort(), apiPort = testsupport::FreePort();
  const std::string path = dir.Write(
      "veyrun.toml", configText(ldapPort, apiPort,
                                fmt::format("TLS = true\nCert = \"{0}/none.pem\"\nKey = \"{0}/none.key\"",
                                            dir.Path().string())));
  // The process is expected to end by itself, so it is run to its exit instead of being started in
  // the background.
  const auto run = RunVeyrun({"-c", path});
  EXPECT_EQ(run.ExitCode, 1);
  // Neither file exists, and the message names the certificate: it is loaded before the key. A
  // substring search, as other log output may surround it.
  EXPECT_NE(run.Stderr.find("Error starting HTTPS server: loading certificate " + dir.Path().string() + "/none.pem"),
            std::string::npos)
      << run.Stderr;
}

}  // namespace
}  // namespace veyrun::integration
