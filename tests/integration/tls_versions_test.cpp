// The TLS policy of the built binary as outside tools see it, on LDAPS,
// StartTLS and the web API's HTTPS, with TLSMinVersion 1.2 and 1.3: openssl
// s_client offering one version or one suite at a time, and sslscan listing
// every suite LDAPS and HTTPS accept.
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/integration/veyrun_process.h"
#include "tests/support/certs.h"
#include "tests/support/port.h"

namespace veyrun::integration {
namespace {

using namespace std::chrono_literals;

// One port speaking TLS, and how a tool reaches it.
struct Endpoint {
  std::string Name;
  uint16_t Port = 0;
  bool StartTLS = false;  // plain LDAP, then StartTLS
};

// Two processes: one with an LDAPS listener and HTTPS for the web API, one
// offering StartTLS on a plain listener.
class TLSVersions {
 public:
  explicit TLSVersions(const std::string& minimum) {
    certs_ = testsupport::MakeTestCertificates(dir_.Path());
    const std::string tls = fmt::format("Cert = \"{}\"\nKey = \"{}\"\n", certs_.CertFile, certs_.KeyFile);
    const std::string version = minimum.empty() ? "" : fmt::format("TLSMinVersion = \"{}\"\n", minimum);
    const uint16_t ldaps = testsupport::FreePort(), https = testsupport::FreePort(),
                   plain = testsupport::FreePort();
    secure_ = std::make_unique<RunningVeyrun>(
        dir_, fmt::format("[Frontend]\nListen = \"127.0.0.1:{}\"\nTLS = true\n{}{}"
                          "[API]\nEnabled = true\nTLS = true\nListen = \"127.0.0.1:{}\"\n{}",
                          ldaps, tls, version, https, tls),
        "secure.toml");
    startTLS_ = std::make_unique<RunningVeyrun>(
        dir_, fmt::format("[Frontend]\nListen = \"127.0.0.1:{}\"\nTLS = false\n{}{}", plain, tls, version),
        "starttls.toml");
    Endpoints = {{"LDAPS", ldaps, false}, {"HTTPS", https, false}, {"StartTLS", plain, true}};
  }
  bool Listening() {
    for (const auto& e : Endpoints)
      if (!testsupport::WaitForPort(e.Port, 20s)) return false;
    return true;
  }
  std::string Stderr() { return secure_->Process().Stderr() + startTLS_->Process().Stderr(); }

  std::vector<Endpoint> Endpoints;

 private:
  testsupport::TempDir dir_;
  testsupport::TestCertificates certs_;
  std::unique_ptr<RunningVeyrun> secure_, startTLS_;
};

// What s_client agreed on ("TLSv1.3 TLS_AES_256_GCM_SHA384"), or "" when the handshake failed.
std::string handshake(const Endpoint& e, std::vector<std::string> offer) {
  std::vector<std::string> argv = {"openssl", "s_client", "-brief", "-connect",
                                   fmt::format("127.0.0.1:{}", e.Port)};
  if (e.StartTLS) argv.insert(argv.end(), {"-starttls", "ldap"});
  argv.insert(argv.end(), offer.begin(), offer.end());
  auto run = testsupport::RunProcess(argv, {}, 20s);
  std::smatch version, suite;
  static const std::regex versionLine("Protocol version: (\\S+)"), suiteLine("Ciphersuite: (\\S+)");
  if (run.ExitCode != 0 || !std::regex_search(run.Stderr, version, versionLine) ||
      !std::regex_search(run.Stderr, suite, suiteLine))
    return "";
  return version[1].str() + " " + suite[1].str();
}

// sslscan's "Accepted"/"Preferred" lines, as "TLSv1.2 ECDHE-ECDSA-AES128-GCM-SHA256".
// Debian's sslscan (2.0.7) cannot complete an LDAP StartTLS with slapd either,
// so StartTLS is probed by s_client alone.
std::vector<std::string> acceptedSuites(const Endpoint& e) {
  std::vector<std::string> argv = {"sslscan", "--no-colour", "--no-heartbleed", "--no-compression",
                                   "--no-fallback", "--no-renegotiation", "--no-groups", "--no-check-certificate",
                                   fmt::format("127.0.0.1:{}", e.Port)};
  auto run = testsupport::RunProcess(argv, {}, 120s);
  std::vector<std::string> out;
  static const std::regex line("(?:Preferred|Accepted)\\s+(TLSv1\\.\\d|SSLv\\d)\\s+\\d+ bits\\s+(\\S+)");
  for (std::sregex_iterator it(run.Stdout.begin(), run.Stdout.end(), line), end; it != end; ++it)
    out.push_back((*it)[1].str() + " " + (*it)[2].str());
  return out;
}

TEST(BinaryTLSPolicy, OldVersionsAndSuitesWithoutForwardSecrecyOrAEADAreRefused) {
  struct Probe {
    const char* name;
    std::vector<std::string> offer;
    bool acceptedWith12, acceptedWith13;
  };
  const Probe probes[] = {
      {"TLS 1.3", {"-tls1_3"}, true, true},
      {"TLS 1.2", {"-tls1_2"}, true, false},
      {"TLS 1.1", {"-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0"}, false, false},
      {"static RSA key exchange, CBC", {"-tls1_2", "-cipher", "AES128-SHA"}, false, false},
      {"static RSA key exchange, AEAD", {"-tls1_2", "-cipher", "AES128-GCM-SHA256"}, false, false},
      {"ECDHE with CBC", {"-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES128-SHA"}, false, false},
  };
  for (const std::string minimum : {"", "1.3"}) {
    SCOPED_TRACE("TLSMinVersion " + (minimum.empty() ? std::string("unset") : minimum));
    TLSVersions servers(minimum);
    ASSERT_TRUE(servers.Listening()) << servers.Stderr();
    for (const auto& e : servers.Endpoints) {
      SCOPED_TRACE(e.Name);
      for (const auto& p : probes) {
        SCOPED_TRACE(p.name);
        const bool accepted = minimum.empty() ? p.acceptedWith12 : p.acceptedWith13;
        EXPECT_EQ(!handshake(e, p.offer).empty(), accepted);
      }
      if (minimum.empty()) {
        // The server's order, not the client's: AES-128-GCM before ChaCha20.
        EXPECT_EQ(handshake(e, {"-tls1_2", "-cipher",
                                "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES128-GCM-SHA256"}),
                  "TLSv1.2 ECDHE-ECDSA-AES128-GCM-SHA256");
      }
      if (e.StartTLS) continue;
      const auto suites = acceptedSuites(e);
      EXPECT_FALSE(suites.empty());
      for (const auto& s : suites) {
        SCOPED_TRACE(s);
        if (s.starts_with("TLSv1.3")) continue;
        EXPECT_TRUE(minimum.empty());
        EXPECT_TRUE(s.starts_with("TLSv1.2 ECDHE-")) << "forward secrecy";
        EXPECT_TRUE(s.find("GCM") != std::string::npos || s.find("CHACHA20") != std::string::npos) << "AEAD";
      }
    }
  }
}

TEST(BinaryTLSPolicy, AnyOtherMinimumIsRefusedAtStartNamingTheKey) {
  testsupport::TempDir dir;
  const std::string path = dir.Write(
      "veyrun.toml", fmt::format("[Frontend]\nListen = \"127.0.0.1:{}\"\nTLS = false\nTLSMinVersion = \"1.1\"\n",
                                 testsupport::FreePort()));
  auto run = RunVeyrun({"-c", path});
  EXPECT_EQ(run.ExitCode, 1);
  EXPECT_NE(run.Stderr.find("key TLSMinVersion: expected \"1.2\" or \"1.3\", found \"1.1\""), std::string::npos)
      << run.Stderr;
}

}  // namespace
}  // namespace veyrun::integration
