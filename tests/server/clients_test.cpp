// Real LDAP clients (ldapwhoami, ldapsearch) against the test server, over plain
// TCP and over TLS with a certificate made for the test.
#include <gtest/gtest.h>

#include "tests/server/raw_client.h"
#include "tests/server/server_test_util.h"
#include "tests/server/test_server.h"
#include "tests/support/certs.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace servertest {
namespace {

using testsupport::RunProcess;

const std::string aliceDN = "uid=alice,ou=people,dc=example,dc=org";

struct Transport {
  const char* name;
  bool tls;
  const char* host;
};

class ClientsTest : public ::testing::TestWithParam<Transport> {
 protected:
  void SetUp() override {
    certs_ = testsupport::MakeTestCertificates(dir_.Path());
    TestServer::Options options;
    if (GetParam().tls) {
      options.CertFile = certs_.CertFile;
      options.KeyFile = certs_.KeyFile;
    }
    server_ = std::make_unique<TestServer>(options);
  }

  std::string uri() const {
    return std::string(GetParam().tls ? "ldaps://" : "ldap://") + GetParam().host + ":" +
           std::to_string(server_->Port());
  }
  std::vector<std::string> env() const {
    // Only the generated authority is trusted; nothing from the system's configuration.
    return {"LDAPTLS_CACERT=" + certs_.CAFile, "LDAPTLS_REQCERT=demand", "LDAPCONF=/dev/null",
            "LDAPRC=/dev/null"};
  }
  testsupport::ProcessResult search(std::vector<std::string> args) {
    std::vector<std::string> argv = {"ldapsearch", "-x", "-H",      uri(), "-D",
                                     aliceDN,      "-w", "alicepw", "-b",  "dc=example,dc=org"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProcess(argv, env(), std::chrono::seconds(30));
  }

  testsupport::TempDir dir_;
  testsupport::TestCertificates certs_;
  std::unique_ptr<TestServer> server_;
};

TEST_P(ClientsTest, WhoamiAnswersTheBoundDN) {
  auto ok = RunProcess({"ldapwhoami", "-x", "-H", uri(), "-D", aliceDN, "-w", "alicepw"}, env());
  EXPECT_EQ(ok.ExitCode, 0) << ok.Stderr;
  EXPECT_EQ(ok.Stdout, "dn:" + std::string(aliceDN) + "\n");

  auto bad = RunProcess({"ldapwhoami", "-x", "-H", uri(), "-D", aliceDN, "-w", "wrong"}, env());
  EXPECT_EQ(bad.ExitCode, 49);
  EXPECT_NE(bad.Stderr.find("Invalid credentials (49)"), std::string::npos) << bad.Stderr;
}

TEST_P(ClientsTest, SearchesGetTheServersFilterScopeLimitsAndAttributeSelection) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> present;
    std::vector<std::string> absent;
    int exitCode;
  };
  const Case cases[] = {
      {"one account, two attributes",
       {"(&(objectClass=posixAccount)(uid=alice))", "cn", "uidNumber"},
       {"dn: " + aliceDN, "cn: Alice Liddell", "uidNumber: 5001", "result: 0 Success",
        "numEntries: 1"},
       {"loginShell", "uid=bob"},
       0},
      {"all attributes with *",
       {"(uid=alice)", "*"},
       {"loginShell: /bin/bash", "sshPublicKey: ssh-ed25519", "mail: alice@example.org"},
       {},
       0},
      {"no attributes with 1.1", {"(uid=alice)", "1.1"}, {"dn: " + aliceDN}, {"cn:", "uid:"}, 0},
      {"groups",
       {"(objectClass=posixGroup)", "memberUid"},
       {"dn: cn=staff,ou=groups,dc=example,dc=org", "memberUid: alice", "memberUid: bob"},
       {"dn: uid="},
       0},
      {"size limit",
       {"-z", "1", "(objectClass=posixAccount)"},
       {"dn: " + aliceDN, "result: 4 Size limit exceeded"},
       {"uid=bob"},
       4},
      {"time limit honoured", {"-l", "10", "(uid=bob)"}, {"uid=bob", "result: 0 Success"}, {}, 0},
      {"one level",
       {"-s", "one", "-b", "ou=people,dc=example,dc=org", "(objectClass=*)", "1.1"},
       {"dn: " + aliceDN, "dn: uid=bob,ou=people,dc=example,dc=org"},
       {"cn=staff"},
       0},
      {"base object",
       {"-s", "base", "-b", aliceDN, "(objectClass=*)", "uid"},
       {"dn: " + aliceDN, "numEntries: 1"},
       {"uid=bob"},
       0},
      {"escaped value", {"(cn=Alice Liddell\\2a)"}, {"result: 0 Success"}, {"dn: uid="}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = search(c.args);
    EXPECT_EQ(r.ExitCode, c.exitCode) << r.Stdout << r.Stderr;
    for (const auto& s : c.present)
      EXPECT_NE(r.Stdout.find(s), std::string::npos) << s << "\n" << r.Stdout;
    for (const auto& s : c.absent)
      EXPECT_EQ(r.Stdout.find(s), std::string::npos) << s << "\n" << r.Stdout;
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, ClientsTest,
                         // By address only: libldap checks the certificate against the
                         // reverse lookup of the peer, which is not "localhost" on every host.
                         ::testing::Values(Transport{"Plain", false, "127.0.0.1"},
                                           Transport{"TLS", true, "127.0.0.1"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ClientsTLS, PlainLDAPOnTheTLSPortIsDroppedAndTLSStillServed) {
  testsupport::TempDir dir;
  auto certs = testsupport::MakeTestCertificates(dir.Path());
  TestServer server({.CertFile = certs.CertFile, .KeyFile = certs.KeyFile});
  for (int i = 0; i < 3; ++i) {
    RawClient plain(server.Port());
    plain.Send(Message(1, BindOp(aliceDN, "alicepw")));
    plain.ShutdownSend();
    EXPECT_TRUE(plain.ReadUntilClosed(nullptr));
  }
  auto r =
      RunProcess({"ldapsearch", "-x", "-H", "ldaps://127.0.0.1:" + std::to_string(server.Port()),
                  "-D", aliceDN, "-w", "alicepw", "-b", "dc=example,dc=org", "(uid=bob)", "uid"},
                 {"LDAPTLS_CACERT=" + certs.CAFile, "LDAPTLS_REQCERT=demand", "LDAPCONF=/dev/null",
                  "LDAPRC=/dev/null"});
  EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
  EXPECT_NE(r.Stdout.find("uid: bob"), std::string::npos) << r.Stdout;
}

TEST(ClientsTLS, UntrustedCertificateIsRefusedByTheClient) {
  testsupport::TempDir dir;
  auto certs = testsupport::MakeTestCertificates(dir.Path());
  TestServer server({.CertFile = certs.CertFile, .KeyFile = certs.KeyFile});
  testsupport::TempDir otherDir;  // a different authority
  auto stranger = testsupport::MakeTestCertificates(otherDir.Path());
  auto r =
      RunProcess({"ldapwhoami", "-x", "-H", "ldaps://127.0.0.1:" + std::to_string(server.Port())},
                 {"LDAPTLS_CACERT=" + stranger.CAFile, "LDAPTLS_REQCERT=demand",
                  "LDAPCONF=/dev/null", "LDAPRC=/dev/null"});
  EXPECT_NE(r.ExitCode, 0);
  EXPECT_NE(r.Stderr.find("Can't contact LDAP server"), std::string::npos) << r.Stderr;
}

}  // namespace
}  // namespace servertest
