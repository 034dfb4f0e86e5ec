// The command line and every start-up failure of the built binary: exit status
// and the line logged.
#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "service/config/command_line.h"
#include "tests/integration/veyrun_process.h"
#include "tests/support/certs.h"
#include "tests/support/port.h"

namespace veyrun::integration {
namespace {

using namespace std::chrono_literals;

// A base DN and a user in a group: without them every start warns, which
// would shift the lines counted here.
// Salted: an unsalted digest is warned about at every load.
const std::string sound =
    "[Backend]\nBaseDN = \"dc=example,dc=com\"\n[[Groups]]\nName = \"team\"\nUnixID = 5501\n"
    "[[Users]]\nName = \"a\"\nUnixID = 5001\nPrimaryGroup = 5501\nPassHash = \"{SSHA}OedxRTmy1AxSravs7BQ4UpAN6L1qvxAK\"\n";

// Ends in a newline of its own. expectCritical adds the log line's newline after it, so the output
// must end in two.
const char* const credentialsText =
    "AWS credentials not found: must use -K and -S flags, or set these env vars:\n"
    "\texport AWS_ACCESS_KEY_ID=\"AAA...\"\n"
    "\texport AWS_SECRET_ACCESS_KEY=\"BBBB...\"\n";

// Output is compared whole on both streams: help and version go to standard output with status 0,
// a usage error goes to standard error with status 1. Help wins even when -c is given too, while
// -r without -c is a usage error.
TEST(CommandLine, HelpVersionAndUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string out, err;
  } cases[] = {
      {{"--version"}, 0, "0.1\n", ""},
      {{"-h"}, 0, usage, ""},
      {{"--help"}, 0, usage, ""},
      {{"--help", "-c", "x"}, 0, usage, ""},
      {{}, 1, "", "Usage:\n  veyrun [options] -c <file|s3url>\n  veyrun -h --help\n  veyrun --version\n"},
      {{"-r", "eu-west-1"}, 1, "", "Usage:\n  veyrun [options] -c <file|s3url>\n  veyrun -h --help\n  veyrun --version\n"},
      {{"-c", "x", "--bogus"}, 1, "", "Usage:\n  veyrun [options] -c <file|s3url>\n  veyrun -h --help\n  veyrun --version\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto r = RunVeyrun(c.args);
    EXPECT_EQ(r.ExitCode, c.exit);
    EXPECT_EQ(r.Stdout, c.out);
    EXPECT_EQ(r.Stderr, c.err);
  }
}

// The one CRITICAL line of a failed start: "HH:MM:SS.uuuuuu run ▶ CRIT NNN message".
void expectCritical(const testsupport::ProcessResult& r, const std::string& message) {
  // The checks go from the marker outwards: the header before it on the same line, then the
  // sequence number and the message after it. Earlier log lines are allowed, but nothing may
  // follow the message.
  EXPECT_EQ(r.ExitCode, 1) << r.Stderr;
  const std::string marker = " \xe2\x96\xb6 CRIT ";
  auto at = r.Stderr.find(marker);
  ASSERT_NE(at, std::string::npos) << r.Stderr;
  // Standard error is a pipe here: the plain header, a blank, the message.
  EXPECT_EQ(r.Stderr.find('\x1b'), std::string::npos) << r.Stderr;
  // Matches a header such as "12:34:56.789012 run", with the name last and no blank before the
  // marker.
  const std::regex header("\\d\\d:\\d\\d:\\d\\d\\.\\d{6} [A-Za-z_]+$");
  const std::string before = r.Stderr.substr(0, at);
  // Cuts off earlier log lines: the header starts after the last newline before the marker, or at
  // the start of the output when the critical line is the first.
  const std::string lineStart = before.substr(before.rfind('\n') == std::string::npos ? 0 : before.rfind('\n') + 1);
  EXPECT_TRUE(std::regex_match(lineStart, header)) << lineStart;
  const std::string rest = r.Stderr.substr(at + marker.size());
  // What follows the marker is "001 Configuration file error: ...". The first blank ends the
  // number, so the number itself is not compared and the message starts one character later.
  const auto space = rest.find(' ');
  ASSERT_NE(space, std::string::npos);
  // Comparing all of the rest, not searching in it, also proves that this line is the last one
  // logged.
  EXPECT_EQ(rest.substr(space + 1), message + "\n");
}

// Each case fails while the configuration is being found, fetched or read, and its full message is
// compared, including the position in the file.
TEST(StartupFailure, ConfigurationErrors) {
  testsupport::TempDir dir;
  const std::string badType = dir.Write("bad.toml", "Debug = \"yes\"\n");
  // The lower-case table and key names are accepted; only the value's capital C is refused.
  const std::string badStore = dir.Write("store.toml", "[backend]\ndatastore = \"Config\"\n");
  const std::string missing = (dir.Path() / "missing.toml").string();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string message;
  } cases[] = {
      {"missing file", {"-c", missing}, {}, "Configuration file error: open " + missing + ": No such file or directory"},
      {"wrong type", {"-c", badType}, {},
       "Configuration file error: " + badType + ":1:9: key Debug: expected a boolean, found a string"},
      {"datastore compared exactly", {"-c", badStore}, {},
       "Configuration file error: Invalid backend Config - must be 'config' or 'ldap'."},
      {"capital S3 prefix is a file", {"-c", "S3://bucket/key"}, {},
       "Configuration file error: open S3://bucket/key: No such file or directory"},
      // An endpoint is always set here (no request may leave the machine), so any
      // plain name would pass: the region is no name at all.
      {"region that is no name", {"-c", "s3://bucket/key", "-r", "mars/north-1", "-K", "k", "-S", "s"}, {},
       "Configuration file error: Invalid AWS region: mars/north-1"},
      {"no credentials", {"-c", "s3://bucket/key"}, {}, std::string("Configuration file error: ") + credentialsText},
      {"half a pair in the environment", {"-c", "s3://bucket/key"}, {"AWS_ACCESS_KEY_ID=id"},
       std::string("Configuration file error: ") + credentialsText},
      {"no slash after the bucket", {"-c", "s3://bucket", "-K", "k", "-S", "TopSecret"}, {},
       "Configuration file error: Invalid S3 URL: bucket"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A case's variables are added to the NoCredentials environment, so half a pair is really
    // half: the id is set and the secret is not.
    std::vector<std::string> env = NoCredentials();
    env.insert(env.end(), c.env.begin(), c.env.end());
    auto r = RunVeyrun(c.args, env);
    expectCritical(r, c.message);
    // Only the case without a slash after the bucket passes this secret; its error may quote the
    // URL but not the -S value.
    EXPECT_EQ(r.Stderr.find("TopSecret"), std::string::npos);
  }
}

// Two files can hold secrets: the configuration, when it has password digests, and the TLS key.
// Each is opened to others in turn, and the message must name the file and the chmod that closes
// it.
TEST(StartupFailure, SecretsEveryUserCanRead) {
  testsupport::TempDir dir;
  const auto certs = testsupport::MakeTestCertificates(dir.Path());
  // Adds the one bit and keeps the rest of the mode, so reading by others is the only thing
  // changed.
  const auto openToAll = [](const std::string& path) {
    std::filesystem::permissions(path, std::filesystem::perms::others_read, std::filesystem::perm_options::add);
  };
  const std::string listen = "Listen = \"127.0.0.1:" + std::to_string(testsupport::FreePort()) + "\"\n";
  const std::string digests = dir.Write(
      "digests.toml", "[Frontend]\nTLS = false\n" + listen + "[[Users]]\nName = \"a\"\nPassSHA256 = \"00\"\n");
  openToAll(digests);
  expectCritical(RunVeyrun({"-c", digests}),
                 "Configuration file holding password digests " + digests +
                     " is readable by every user; refusing to use it (chmod o-r " + digests + ")");

  // This configuration has no users and so no digests; the refusal can only come from the key
  // file.
  const std::string tls = dir.Write("tls.toml", "[Frontend]\n" + listen + "Cert = \"" + certs.CertFile +
                                                    "\"\nKey = \"" + certs.KeyFile + "\"\n");
  openToAll(certs.KeyFile);
  expectCritical(RunVeyrun({"-c", tls}), "TLS key file " + certs.KeyFile +
                                             " is readable by every user; refusing to use it (chmod o-r " +
                                             certs.KeyFile + ")");
}

// --check loads what a start loads and opens nothing: here its addresses are
// another server's, which a start could not take.
TEST(Check, WarnsAndPassesWithoutListening) {
  testsupport::TempDir dir;
  const std::string listen = "127.0.0.1:" + std::to_string(testsupport::FreePort());
  RunningVeyrun first(dir, "[Frontend]\nTLS = false\nListen = \"" + listen + "\"\n" + sound, "first.toml");
  // The first server must hold the address before the check runs, or the check would prove nothing
  // about an address in use.
  ASSERT_TRUE(first.WaitListening()) << first.Process().Stderr();
  const std::string path = dir.Write("next.toml", "[Frontend]\nTLS = false\nListen = \"" + listen + "\"\n" + sound +
                                                      "[[Users]]\nName = \"b\"\nPrimaryGrop = 1\n");
  auto r = RunVeyrun({"--check", "-c", path});
  EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
  EXPECT_EQ(r.Stdout, path + ": configuration OK\n");
  EXPECT_NE(r.Stderr.find("WARN 001 Configuration: " + path +
                          ":16:1: unknown key PrimaryGrop in [[Users]] #2; did you mean PrimaryGroup?\n"),
            std::string::npos)
      << r.Stderr;
  // The misspelt key is ignored, so user b keeps PrimaryGroup 0, which no group has. One mistake
  // thus gives both warnings, in this order.
  EXPECT_NE(r.Stderr.find("WARN 002 Configuration: 1 users have a PrimaryGroup that no group has: b (0)\n"),
            std::string::npos)
      << r.Stderr;
  EXPECT_EQ(r.Stderr.find("listening"), std::string::npos) << r.Stderr;
}

// Goes past parsing: file modes, certificates for each listener, the upstream URL and the S3 fetch
// are all checked, and each failure has the text of the part that would have used the value.
TEST(Check, RefusesWhatAStartWould) {
  testsupport::TempDir dir;
  const auto certs = testsupport::MakeTestCertificates(dir.Path());
  // Port 1 is never bound, since a check opens no listener; the address only has to be well
  // formed.
  const std::string plain = "[Frontend]\nTLS = false\nListen = \"127.0.0.1:1\"\n";
  const std::string writable = dir.Write("writable.toml", plain + sound);
  std::filesystem::permissions(writable, std::filesystem::perms::others_write, std::filesystem::perm_options::add);
  const std::string missing = (dir.Path() / "none.pem").string();
  const std::string notAKey = dir.Write("not.key", "not a key\n");
  // Replaces the whole mode with owner read and write, so the file is not refused for being
  // readable by all and the check gets as far as parsing the key.
  std::filesystem::permissions(notAKey, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {"syntax", {"-c", dir.Write("syntax.toml", "Debug = [\n")},
       "Configuration file error: " + (dir.Path() / "syntax.toml").string() +
           ":1:11: Error while parsing array: encountered end-of-file"},
      {"writable by every user", {"-c", writable},
       "Configuration file " + writable + " is writable by every user; refusing to use it (chmod go-w " + writable +
           ")"},
      {"LDAPS certificate",
       {"-c", dir.Write("ldaps.toml", "[Frontend]\nListen = \"127.0.0.1:1\"\nCert = \"" + missing + "\"\nKey = \"" +
                                         certs.KeyFile + "\"\n" + sound)},
       "LDAP Server Failed: tls: cannot load certificate " + missing + ": No such file or directory"},
      {"StartTLS key",
       {"-c", dir.Write("starttls.toml", plain + "Cert = \"" + certs.CertFile + "\"\nKey = \"" + notAKey +
                                             "\"\n" + sound)},
       "StartTLS: tls: cannot load key " + notAKey + ": "},
      {"web API certificate",
       {"-c", dir.Write("api.toml", plain + "[API]\nEnabled = true\nTLS = true\nListen = \"127.0.0.1:1\"\nCert = \"" +
                                        missing + "\"\nKey = \"" + certs.KeyFile + "\"\n" + sound)},
       "Error starting HTTPS server: loading certificate " + missing + ": No such file or directory"},
      {"upstream URL",
       {"-c", dir.Write("proxy.toml", plain + "[Backend]\nDatastore = \"ldap\"\nServers = [\"ftp://x\"]\n")},
       "Unknown LDAP scheme: ftp"},
      {"S3 object out of reach", {"-c", "s3://bucket/app.toml", "-K", "id", "-S", "TopSecret"},
       "Configuration file error: S3 GET http://127.0.0.1:9/bucket/app.toml: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    // Put in front of the case's own arguments, so each case lists only what an ordinary start
    // would get.
    args.insert(args.begin(), "--check");
    auto r = RunVeyrun(args);
    // A message ending in a colon and a blank is only a prefix and is searched for; the others are
    // complete and go through the exact comparison.
    if (c.message.ends_with(": ")) {  // the library's own text follows
      EXPECT_EQ(r.ExitCode, 1);
      // Matches numbers 000 to 009, so a few lines may be logged before the critical one.
      EXPECT_NE(r.Stderr.find(" CRIT 00"), std::string::npos) << r.Stderr;
      EXPECT_NE(r.Stderr.find(c.message), std::string::npos) << r.Stderr;
    } else {
      expectCritical(r, c.message);
    }
    // The "configuration OK" line must not appear on standard output after a failure.
    EXPECT_EQ(r.Stdout, "");
    EXPECT_EQ(r.Stderr.find("TopSecret"), std::string::npos);
  }
}

// The URL in the error is the endpoint, then the bucket, then the key with its slashes: bucket and
// dir/app.toml give /bucket/dir/app.toml. Number 001 shows that nothing was logged before the
// fetch failed.
TEST(StartupFailure, S3FetchError) {
  // Nothing listens there: the S3 client's own error text follows the prefix.
  const std::string endpoint = "http://127.0.0.1:" + std::to_string(testsupport::FreePort());
  auto r = RunVeyrun({"-c", "s3://bucket/dir/app.toml", "-K", "id", "-S", "TopSecret"}, NoCredentials(endpoint));
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_NE(r.Stderr.find(" CRIT 001 Configuration file error: S3 GET " + endpoint + "/bucket/dir/app.toml: "),
            std::string::npos)
      << r.Stderr;
  EXPECT_EQ(r.Stderr.find("TopSecret"), std::string::npos);
}

// Three configurations that load but cannot be served: no certificate, an address in use and a
// port that may not be bound. None of them may claim to be listening.
TEST(StartupFailure, ServingErrors) {
  testsupport::TempDir dir;
  const uint16_t port = testsupport::FreePort();
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  // No [Frontend]: LDAPS by default, and no key pair to load.
  auto noCert = RunVeyrun({"-c", dir.Write("nocert.toml", "[Frontend]\nListen = \"" + listen + "\"\n" + sound)});
  EXPECT_EQ(noCert.ExitCode, 1);
  // Numbers 001 and 002 fix the order: the backend is chosen first, then serving fails. `sound`
  // keeps warnings from taking a number in between.
  EXPECT_NE(noCert.Stderr.find("NOTI 001 Using config backend\n"), std::string::npos) << noCert.Stderr;
  EXPECT_EQ(noCert.Stderr.find("listening"), std::string::npos) << "only once it is" << noCert.Stderr;
  EXPECT_NE(noCert.Stderr.find("CRIT 002 LDAP Server Failed: "), std::string::npos) << noCert.Stderr;

  // The address is taken.
  testsupport::TempDir other;
  RunningVeyrun first(other, "[Frontend]\nTLS = false\nListen = \"" + listen + "\"\n");
  // Both waits come before the second start, which must find the port already held.
  ASSERT_TRUE(first.WaitListening());
  ASSERT_TRUE(testsupport::WaitForPort(port, 10s));
  auto taken = RunVeyrun({"-c", dir.Write("taken.toml", "[Frontend]\nTLS = false\nListen = \"" + listen + "\"\n")});
  EXPECT_EQ(taken.ExitCode, 1);
  EXPECT_EQ(taken.Stderr.find("listening"), std::string::npos) << taken.Stderr;
  // Searched without a sequence number: this configuration leaves out `sound`, so warnings come
  // first and shift the count.
  EXPECT_NE(taken.Stderr.find(" LDAP Server Failed: "), std::string::npos) << taken.Stderr;
  // The capability hint belongs to a refused low port; an address in use must not bring it up.
  EXPECT_EQ(taken.Stderr.find("CAP_NET_BIND_SERVICE"), std::string::npos) << taken.Stderr;

  // A privileged port without the capability: the failure says what grants it.
  auto privileged = testsupport::RunProcess(
      {"/usr/bin/setpriv", "--bounding-set=-net_bind_service", "--", VeyrunBinary(), "-c",
       dir.Write("low.toml", "[Frontend]\nTLS = false\nListen = \"127.0.0.1:389\"\n")},
      NoCredentials(), std::chrono::seconds(30));
  // Dropping the capability from the bounding set keeps the binary from gaining it at exec, even
  // when the tests run as root. Without that, root could bind port 389 and the start would not
  // fail.
  EXPECT_EQ(privileged.ExitCode, 1);
  EXPECT_NE(privileged.Stderr.find("bind: Permission denied (a port below 1024 needs CAP_NET_BIND_SERVICE: the "
                                   "veyrun.service unit grants it"),
            std::string::npos)
      << privileged.Stderr;
}

TEST(StartupFailure, SystemLogThatCannotBeReached) {
  bool anySocket = false;
  // These are the sockets a local system log may listen on. If one exists the connection may
  // succeed, and the failure expected below would not come.
  for (const char* p : {"/dev/log", "/var/run/syslog", "/var/run/log"}) anySocket |= std::filesystem::is_socket(p);
  if (anySocket) GTEST_SKIP() << "this machine runs a system log service";
  testsupport::TempDir dir;
  auto r = RunVeyrun({"-c", dir.Write("s.toml", "Syslog = true\n[Frontend]\nTLS = false\nListen = \"127.0.0.1:1\"\n")});
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_NE(r.Stderr.find(" \xe2\x96\xb6 CRIT "), std::string::npos) << r.Stderr;
  EXPECT_NE(r.Stderr.find("Unix syslog delivery error\n"), std::string::npos) << r.Stderr;
  // The log is connected before the backend is chosen, so the start ends without that line and
  // port 1 is never tried.
  EXPECT_EQ(r.Stderr.find("Using config backend"), std::string::npos);

  // Reuses the file written for the start above. A check connects to the system log too, so it
  // fails in the same way.
  auto checked = RunVeyrun({"--check", "-c", (dir.Path() / "s.toml").string()});
  EXPECT_EQ(checked.ExitCode, 1);
  EXPECT_NE(checked.Stderr.find("Unix syslog delivery error\n"), std::string::npos) << checked.Stderr;
}

// Shows what is logged first in three cases: the backend line normally, the debug line when Debug
// is set, and a configuration warning ahead of both. The cases run one after another on the same
// address and in the same folder.
TEST(Startup, FirstLines) {
  testsupport::TempDir dir;
  const std::string listen = "127.0.0.1:" + std::to_string(testsupport::FreePort());
  struct Case {
    const char* name;
    std::string text;
    std::string firstLine;  // after the level and sequence number
  } cases[] = {
      {"quiet", "[Frontend]\nTLS = false\nListen = \"" + listen + "\"\n" + sound, "NOTI 001 Using config backend"},
      {"debug", "Debug = true\n[Frontend]\nTLS = false\nListen = \"" + listen + "\"\n" + sound,
       "DEBU 001 Debugging enabled"},
      {"a warning first", "[Frontend]\nTLS = false\nListen = \"" + listen + "\"\nMaxConnection = 9\n" + sound,
       "WARN 001 Configuration: " + (dir.Path() / "veyrun.toml").string() +
           ":4:1: unknown key MaxConnection in [Frontend]; did you mean MaxConnections?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunningVeyrun v(dir, c.text);
    ASSERT_TRUE(v.WaitListening()) << v.Process().Stderr();
    const std::string err = v.Process().Stderr();
    // Takes the text up to the first newline; comparing only its end leaves out the time, which
    // differs on each run.
    const std::string first = err.substr(0, err.find('\n'));
    EXPECT_TRUE(first.ends_with(c.firstLine)) << err;
    // The backend line is the first one only in the quiet case; in the others a NOTI line must
    // still follow.
    EXPECT_NE(err.find("NOTI"), std::string::npos);
    EXPECT_NE(err.find("Frontend LDAP server listening on " + listen + "\n"), std::string::npos) << err;
    // Also frees the address, which the next case listens on.
    EXPECT_EQ(v.Process().Stop(), 0) << "SIGTERM is a clean stop";
  }
}

// Debug is on because the API reports itself at debug level. "Debugging enabled" takes number 001,
// so the API's line is 002 and comes before the backend line.
TEST(Startup, WebAPIPublishesTheVersion) {
  testsupport::TempDir dir;
  const std::string listen = "127.0.0.1:" + std::to_string(testsupport::FreePort());
  const uint16_t apiPort = testsupport::FreePort();
  RunningVeyrun v(dir, "Debug = true\n[API]\nEnabled = true\nListen = \"127.0.0.1:" + std::to_string(apiPort) +
                           "\"\n[Frontend]\nTLS = false\nListen = \"" + listen + "\"\n" + sound);
  ASSERT_TRUE(v.WaitListening()) << v.Process().Stderr();
  const std::string err = v.Process().Stderr();
  const auto enabled = err.find(" DEBU 002 Web API enabled\n");
  EXPECT_NE(enabled, std::string::npos) << err;
  EXPECT_LT(enabled, err.find("Using config backend"));
  // WaitListening is about the LDAP listener; the API has its own port and needs its own wait
  // before the request.
  ASSERT_TRUE(testsupport::WaitForPort(apiPort, 10s));
  // Python serves as the HTTP client, with the URL passed as an argument. urlopen raises on an
  // error status such as 404, which gives a non-zero exit. Its 10 second timeout runs out before
  // the 30 seconds allowed to the process.
  auto vars = testsupport::RunProcess(
      {"/usr/bin/python3", "-c",
       "import sys, urllib.request; print(urllib.request.urlopen(sys.argv[1], timeout=10).read().decode())",
       "http://127.0.0.1:" + std::to_string(apiPort) + "/debug/vars"},
      {}, 30s);
  EXPECT_EQ(vars.ExitCode, 0) << vars.Stderr;
  // The version is a bare JSON number here, not a quoted string, and the blanks after the colons
  // are part of the match.
  EXPECT_NE(vars.Stdout.find("\"proxy\": {\"version\": 0.1}"), std::string::npos) << vars.Stdout;
}

}  // namespace
}  // namespace veyrun::integration
