// nslcd with its NSS module and pam_ldap logging in against the built binary,
// inside a private mount namespace: getent, id, and PAM through pamtester.
#include <gtest/gtest.h>

#include "tests/integration/client_directory.h"
#include "tests/integration/command_checks.h"
#include "tests/integration/nslcd_sandbox.h"

namespace veyrun::integration {
namespace {

TEST(Nslcd, LooksUpAndLogsInOverLdapAndLdaps) {
  ClientDirectory server;
  // getent exits with 2 when the key is not found, hence 2 and no output for the unknown user and
  // for the account nslcd itself binds with. The id line needs both lookups: gid 5501 comes from
  // alice's passwd entry, 5503 from her membership in sre.
  const std::vector<CommandCheck> checks = {
      {"user by name", {"getent", "passwd", "alice"}, "", 0, "alice:*:5001:5501:alice via LDAP:/home/alice:/bin/bash\n"},
      {"user by number", {"getent", "passwd", "5002"}, "", 0, "bob:*:5002:5502:bob via LDAP:/home/bob:/bin/bash\n"},
      {"unknown user", {"getent", "passwd", "nobody-here"}, "", 2, ""},
      {"service account", {"getent", "passwd", "lookup"}, "", 2, ""},
      {"primary group", {"getent", "group", "wizards"}, "", 0, "wizards:*:5501:alice\n"},
      {"further group by number", {"getent", "group", "5503"}, "", 0, "sre:*:5503:alice\n"},
      {"id", {"id", "alice"}, "", 0, "uid=5001(alice) gid=5501(wizards) groups=5501(wizards),5503(sre)\n"},
      PamLogin("good password", "alice", directory::AlicePassword, true),
      PamLogin("bad password", "alice", "not-the-password", false),
      PamLogin("other user's password", "bob", directory::AlicePassword, false),
      PamLogin("unknown user", "nobody-here", "whatever", false),
  };
  for (const auto& uri : {server.LdapURI(), server.LdapsURI()}) {
    SCOPED_TRACE(uri);
    // A new directory for each URI, declared before nslcd so that it is destroyed after it: the
    // files bound into the sandbox outlast the daemon.
    testsupport::TempDir dir;
    auto nslcd = StartNslcd(dir, {uri, directory::BaseDN, directory::LookupDN, directory::LookupPassword,
                                  server.Certificates().CAFile});
    // A callback, so that the logs are read when it is called and include what the commands
    // caused.
    ExpectCommands(*nslcd, checks, [&] { return nslcd->Output() + server.Logs(); });
  }
}

}  // namespace
}  // namespace veyrun::integration
