// nslcd with its NSS module and pam_ldap logging in against the built binary,
// inside a private mount namespace: getent, id, and PAM through pamtester.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "tests/integration/client_directory.h"
#include "tests/integration/sandbox.h"

namespace veyrun::integration {
namespace {

using namespace std::chrono_literals;

// An nslcd for one server URI, with "passwd" and "group" answered by it.
std::unique_ptr<Sandbox> startNslcd(const testsupport::TempDir& dir, const std::string& uri,
                                    const std::string& caFile) {
  // nslcd runs as root here: its own user would need the test's folder readable.
  std::string conf = dir.Write("nslcd.conf", fmt::format("uri {}/\nbase {}\nbinddn {}\nbindpw {}\n"
                                                         "tls_cacertfile {}\ntls_reqcert demand\n",
                                                         uri, directory::BaseDN, directory::LookupDN,
                                                         directory::LookupPassword, caFile));
  ::chmod(conf.c_str(), 0600);
  std::string nsswitch = dir.Write("nsswitch.conf", "passwd: files ldap\ngroup: files ldap\n");
  dir.Write("pam.d/veyrun-login", "auth required pam_ldap.so\naccount required pam_ldap.so\n");
  auto sandbox = std::make_unique<Sandbox>(SandboxOptions{
      .Tmpfs = {"/run"},
      .MakeDirs = {"/run/nslcd"},
      .Binds = {{conf, "/etc/nslcd.conf"}, {nsswitch, "/etc/nsswitch.conf"},
                {(dir.Path() / "pam.d").string(), "/etc/pam.d"}},
      .Daemon = {"nslcd", "--debug"}});
  if (!sandbox->WaitForPath("/run/nslcd/socket", 20s))
    throw std::runtime_error("nslcd did not start:\n" + sandbox->Output());
  return sandbox;
}

struct Lookup {
  const char* name;
  std::vector<std::string> argv;
  int exit;
  std::string output;
};

const std::vector<Lookup>& lookups() {
  static const std::vector<Lookup> cases = {
      {"user by name", {"getent", "passwd", "alice"}, 0,
       "alice:*:5001:5501:alice via LDAP:/home/alice:/bin/bash\n"},
      {"user by number", {"getent", "passwd", "5002"}, 0, "bob:*:5002:5502:bob via LDAP:/home/bob:/bin/bash\n"},
      {"unknown user", {"getent", "passwd", "nobody-here"}, 2, ""},
      {"primary group", {"getent", "group", "wizards"}, 0, "wizards:*:5501:alice\n"},
      {"further group by number", {"getent", "group", "5503"}, 0, "sre:*:5503:alice\n"},
      {"id", {"id", "alice"}, 0, "uid=5001(alice) gid=5501(wizards) groups=5501(wizards),5503(sre)\n"},
  };
  return cases;
}

struct Login {
  const char* name;
  const char* user;
  std::string password;
  int exit;
};

const Login logins[] = {
    {"good password", "alice", directory::AlicePassword, 0},
    {"bad password", "alice", "not-the-password", 1},
    {"other user's password", "bob", directory::AlicePassword, 1},
    {"unknown user", "nobody-here", "whatever", 1},
};

void checkLookupsAndLogins(Sandbox& nslcd, const ClientDirectory& server) {
  for (const auto& c : lookups()) {
    SCOPED_TRACE(c.name);
    auto r = nslcd.Run(c.argv);
    EXPECT_EQ(r.ExitCode, c.exit) << r.Stderr << nslcd.Output() << server.Logs();
    EXPECT_EQ(r.Stdout, c.output);
  }
  for (const auto& c : logins) {
    SCOPED_TRACE(c.name);
    auto r = nslcd.Run({"pamtester", "veyrun-login", c.user, "authenticate", "acct_mgmt"}, c.password + "\n");
    EXPECT_EQ(r.ExitCode, c.exit) << r.Stdout << r.Stderr << nslcd.Output() << server.Logs();
  }
}

TEST(Nslcd, LooksUpAndLogsInOverLdapAndLdaps) {
  ClientDirectory server;
  for (const auto& uri : {server.LdapURI(), server.LdapsURI()}) {
    SCOPED_TRACE(uri);
    testsupport::TempDir dir;
    auto nslcd = startNslcd(dir, uri, server.Certificates().CAFile);
    checkLookupsAndLogins(*nslcd, server);
  }
}

}  // namespace
}  // namespace veyrun::integration
