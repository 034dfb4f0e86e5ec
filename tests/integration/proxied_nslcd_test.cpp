// nslcd (getent, id, PAM) through veyrun's proxy backend to a real slapd.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "tests/integration/command_checks.h"
#include "tests/integration/nslcd_sandbox.h"
#include "tests/integration/veyrun_process.h"
#include "tests/support/port.h"
#include "tests/support/slapd/slapd.h"

namespace veyrun::integration {
namespace {

using namespace std::chrono_literals;
using testsupport::Slapd;

// slapd's own users are in group 5000, named "staff" like a Debian group; a
// group of another name shows lookups by name reaching the directory.
const char* const wizardsLDIF =
    "dn: cn=wizards,ou=groups,dc=example,dc=com\n"
    "objectClass: posixGroup\ncn: wizards\ngidNumber: 5501\nmemberUid: alice\n";

// Set up per test, not per suite: ctest would count a failed suite set-up as
// skipped tests (each test runs in a process of its own anyway).
class ProxiedNslcd : public ::testing::Test {
 protected:
  void SetUp() override {
    slapd_ = std::make_unique<Slapd>(testsupport::SlapdOptions{.ExtraLDIF = wizardsLDIF});
    port_ = testsupport::FreePort();
    veyrun_ = std::make_unique<RunningVeyrun>(dir_, fmt::format("[Frontend]\nTLS = false\nListen = \"127.0.0.1:{}\"\n"
                                                                "[Backend]\nDatastore = \"ldap\"\nBaseDN = \"{}\"\n"
                                                                "Servers = [\"ldap://{}\"]\n",
                                                                port_, Slapd::BaseDN, slapd_->Address()));
    ASSERT_TRUE(testsupport::WaitForPort(port_, 20s)) << veyrun_->Process().Stderr();
  }
  std::string uri() const { return fmt::format("ldap://127.0.0.1:{}", port_); }
  std::string logs() const { return "--- veyrun\n" + veyrun_->Process().Stderr(); }

  std::unique_ptr<Slapd> slapd_;
  testsupport::TempDir dir_;
  std::unique_ptr<RunningVeyrun> veyrun_;
  uint16_t port_ = 0;
};

TEST_F(ProxiedNslcd, LooksUpAndLogsIn) {
  testsupport::TempDir dir;
  auto nslcd = StartNslcd(dir, {uri(), std::string(Slapd::BaseDN), std::string(Slapd::RootDN),
                                std::string(Slapd::RootPassword), slapd_->Certificates().CAFile});
  ExpectCommands(*nslcd,
                 {
                     {"user by name", {"getent", "passwd", "alice"}, "", 0, "alice:*:5001:5000:Alice:/home/alice:/bin/bash\n"},
                     {"unknown user", {"getent", "passwd", "nobody-here"}, "", 2, ""},
                     {"group by name", {"getent", "group", "wizards"}, "", 0, "wizards:*:5501:alice\n"},
                     {"id", {"id", "alice"}, "", 0, "uid=5001(alice) gid=5000(staff) groups=5000(staff),5501(wizards)\n"},
                     PamLogin("good password", "alice", std::string(Slapd::AlicePassword), true),
                     PamLogin("bad password", "alice", "not-the-password", false),
                 },
                 [&] { return nslcd->Output() + logs(); });
}

}  // namespace
}  // namespace veyrun::integration
