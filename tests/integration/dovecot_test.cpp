// Dovecot's LDAP passdb (auth_bind: the user found by the lookup account, then
// bound as) and userdb (home, uid and gid from the entry), run from the
// unpacked package inside a private mount namespace that lays it over /usr.
// Asked with doveadm, as an IMAP login or a delivery would ask.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "tests/integration/client_directory.h"
#include "tests/integration/command_checks.h"
#include "tests/integration/sandbox.h"
#include "tests/support/unpacked_clients.h"

namespace veyrun::integration {
namespace {

using namespace std::chrono_literals;

TEST(Dovecot, AuthBindsAndReadsTheUserdb) {
  const std::string tree = testsupport::UnpackedClients();
  ClientDirectory server;
  testsupport::TempDir dir;
  const std::string base = dir.Path().string() + "/run";
  dir.Write("run/.keep", "");
  const std::string ldapConf = dir.Write(
      "dovecot-ldap.conf.ext",
      fmt::format("uris = {}\ndn = {}\ndnpass = {}\nauth_bind = yes\nbase = {}\n"
                  "pass_filter = (&(objectClass=posixAccount)(uid=%u))\n"
                  "user_filter = (&(objectClass=posixAccount)(uid=%u))\n"
                  "user_attrs = homeDirectory=home,uidNumber=uid,gidNumber=gid\n",
                  server.LdapURI(), directory::LookupDN, directory::LookupPassword, directory::BaseDN));
  // No protocols: only the master and its auth service, which doveadm asks.
  // Internal processes run as accounts every machine has; a refusal answers
  // at once rather than after the default delay.
  const std::string conf = dir.Write(
      "dovecot.conf",
      fmt::format("protocols =\nbase_dir = {0}\nstate_dir = {0}\nlog_path = /dev/stderr\nssl = no\n"
                  "default_internal_user = nobody\ndefault_internal_group = nogroup\ndefault_login_user = nobody\n"
                  "auth_failure_delay = 0\nauth_debug = yes\n"
                  "passdb {{\n  driver = ldap\n  args = {1}\n}}\nuserdb {{\n  driver = ldap\n  args = {1}\n}}\n",
                  base, ldapConf));
  Sandbox dovecot({.Overlays = {{tree + "/usr", "/usr"}}, .Daemon = {"/usr/sbin/dovecot", "-F", "-c", conf}});
  ASSERT_TRUE(dovecot.WaitForPath(base + "/auth-userdb", 30s)) << dovecot.Output() << server.Logs();
  auto doveadm = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/doveadm", "-c", conf});
    return args;
  };
  const std::vector<CommandCheck> checks = {
      {"good password", doveadm({"auth", "test", "alice", directory::AlicePassword}), "", 0,
       "passdb: alice auth succeeded\nextra fields:\n  user=alice\n  \n"},
      {"bad password", doveadm({"auth", "test", "alice", "not-the-password"}), "", 77,
       "passdb: alice auth failed\nextra fields:\n  user=alice\n"},
      {"disabled user, right password", doveadm({"auth", "test", "carol", directory::CarolPassword}), "", 77,
       "passdb: carol auth failed\nextra fields:\n  user=carol\n"},
      {"userdb", doveadm({"user", "alice"}), "", 0, "field\tvalue\nuid\t5001\ngid\t5501\nhome\t/home/alice\nmail\t\n"},
      {"unknown user", doveadm({"user", "nobody-here"}), "", 67,
       "field\tvalue\n\nuserdb lookup: user nobody-here doesn't exist\n"},
      // No POSIX attributes, so no mailbox owner.
      {"service account", doveadm({"user", "lookup"}), "", 67,
       "field\tvalue\n\nuserdb lookup: user lookup doesn't exist\n"},
  };
  ExpectCommands(dovecot, checks, [&] { return dovecot.Output() + server.Logs(); });
}

}  // namespace
}  // namespace veyrun::integration
