// Apache httpd's mod_authnz_ldap against the built binary: Basic authentication
// with "Require valid-user" and "Require ldap-group" (which sends a Compare),
// from a private configuration on a free port, over LDAP and LDAPS.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "tests/integration/client_directory.h"
#include "tests/integration/text_file.h"
#include "tests/support/port.h"

namespace veyrun::integration {
namespace {

using namespace std::chrono_literals;

// Fills dir with what the Apache process needs and returns the path of httpd.conf. dir must be
// fresh, since copy_file throws when ca.pem is already there.
std::string apacheConfig(const testsupport::TempDir& dir, uint16_t port, const std::string& ldapURI,
                         const std::string& caFile) {
  const std::string modules = "/usr/lib/apache2/modules";
  std::string conf;
  // The name is used twice: "ldap" gives ldap_module from mod_ldap.so. ldap stands ahead of
  // authnz_ldap, which builds on it.
  for (const char* m : {"mpm_event", "authn_core", "authz_core", "authz_user", "auth_basic", "ldap", "authnz_ldap"})
    conf += fmt::format("LoadModule {}_module {}/mod_{}.so\n", m, modules, m);
  conf += fmt::format(R"conf(
ServerName localhost
Listen 127.0.0.1:{port}
PidFile {dir}/httpd.pid
ErrorLog {dir}/error.log
LogLevel warn authnz_ldap:debug ldap:debug
User www-data
Group www-data
DocumentRoot {dir}/htdocs
LDAPTrustedGlobalCert CA_BASE64 {ca}
LDAPVerifyServerCert on

<Location />
  AuthType Basic
  AuthName "veyrun test"
  AuthBasicProvider ldap
  AuthLDAPURL "{uri}/{base}?uid?sub?(objectClass=posixAccount)"
  AuthLDAPBindDN "{bindDN}"
  AuthLDAPBindPassword "{bindPassword}"
  AuthLDAPGroupAttribute memberUid
  AuthLDAPGroupAttributeIsDN off
</Location>
<Location /anyone>
  Require valid-user
</Location>
<Location /sre>
  Require ldap-group {group}
</Location>
)conf",
                      fmt::arg("port", port), fmt::arg("dir", dir.Path().string()), fmt::arg("ca", (dir.Path() / "ca.pem").string()),
                      fmt::arg("uri", ldapURI), fmt::arg("base", directory::BaseDN),
                      fmt::arg("bindDN", directory::LookupDN), fmt::arg("bindPassword", directory::LookupPassword),
                      fmt::arg("group", directory::SreGroupDN));
  // The worker runs as www-data and reads the documents and the CA itself.
  std::filesystem::permissions(dir.Path(), std::filesystem::perms(0755));
  // The configuration names this copy, not caFile, so www-data needs no access to the directory
  // caFile lies in.
  std::filesystem::copy_file(caFile, dir.Path() / "ca.pem");
  for (const char* name : {"anyone", "sre"}) {
    // Each file answers the location of the same name, so a request let through gets 200 and not
    // 404.
    const std::string doc = dir.Write(std::string("htdocs/") + name, std::string(name) + "\n");
    std::filesystem::permissions(doc, std::filesystem::perms(0644));  // Write makes it private
  }
  return dir.Write("httpd.conf", conf);
}

struct Request {
  const char* name;
  const char* path;
  const char* user;
  std::string password;
  std::string status;
};

// The HTTP status of a GET with Basic credentials.
std::string get(uint16_t port, const Request& r) {
  // The body goes to /dev/null, leaving just the three digits of the status on stdout; curl writes
  // 000 when no HTTP answer came. Its own limit of 20 s ends a stuck transfer before the 30 s
  // limit on the process.
  auto result = testsupport::RunProcess({"curl", "--silent", "--max-time", "20", "--output", "/dev/null",
                                         "--write-out", "%{http_code}", "--user",
                                         std::string(r.user) + ":" + r.password,
                                         fmt::format("http://127.0.0.1:{}{}", port, r.path)},
                                        {}, 30s);
  return result.Stdout;
}

// Runs the requests in turn against one Apache that looks users up at uri. A failed ASSERT returns
// from this helper alone, so the caller's loop goes on to the next URI.
void checkRequests(const std::vector<Request>& requests, const std::string& uri, const ClientDirectory& server) {
  // Declared before apache, so it is destroyed after it and the process keeps its files while it
  // runs.
  testsupport::TempDir dir;
  uint16_t port = testsupport::FreePort();
  std::string conf = apacheConfig(dir, port, uri, server.Certificates().CAFile);
  // -X: one process in the foreground, ended with the test.
  testsupport::ChildProcess apache({"apache2", "-X", "-f", conf});
  ASSERT_TRUE(testsupport::WaitForPort(port, 20s)) << apache.Stderr();
  for (const auto& r : requests) {
    SCOPED_TRACE(r.name);
    // The logs are read only when the statuses differ.
    EXPECT_EQ(get(port, r), r.status) << FileText(dir.Path() / "error.log") << server.Logs();
  }
}

TEST(Apache, RequireValidUser) {
  ClientDirectory server;
  const std::vector<Request> requests = {
      {"good password", "/anyone", "alice", directory::AlicePassword, "200"},
      {"another user", "/anyone", "bob", directory::BobPassword, "200"},
      {"bad password", "/anyone", "alice", "not-the-password", "401"},
      {"unknown user", "/anyone", "nobody-here", "whatever", "401"},
  };
  // Each URI gets a new Apache and directory, while the two LDAP servers stay the same. The LDAPS
  // pass also makes Apache check the server's certificate against the copied CA.
  for (const auto& uri : {server.LdapURI(), server.LdapsURI()}) {
    SCOPED_TRACE(uri);
    checkRequests(requests, uri, server);
  }
}

TEST(Apache, RequireLdapGroup) {
  ClientDirectory server;
  // Group membership is checked with a Compare of memberUid on the group entry.
  const std::vector<Request> requests = {
      {"member", "/sre", "alice", directory::AlicePassword, "200"},
      {"not a member", "/sre", "bob", directory::BobPassword, "401"},
      {"member with a bad password", "/sre", "alice", "not-the-password", "401"},
  };
  // bob's password is accepted in RequireValidUser, so his 401 here comes from the group check:
  // sre has alice through OtherGroups, and Apache answers a failed Require with 401 under Basic
  // authentication.
  for (const auto& uri : {server.LdapURI(), server.LdapsURI()}) {
    SCOPED_TRACE(uri);
    checkRequests(requests, uri, server);
  }
}

}  // namespace
}  // namespace veyrun::integration
