// The searches web applications send to decide a login, sent with ldapsearch:
// Gitea's admin check and Harbor's group lookup (a subtree based on one entry),
// GitLab's base-object check on a re-cased DN, the substring and ordering
// filters of Keycloak, Nextcloud and sudo-ldap user searches.
#include <gtest/gtest.h>

#include "tests/integration/client_directory.h"

namespace veyrun::integration {
namespace {

using namespace std::chrono_literals;

TEST(AppSearches, ScopeCaseAndFilterKinds) {
  ClientDirectory server;
  const std::string alice = std::string("dn: ") + directory::AliceDN + "\n\n";
  const std::string bob = std::string("dn: ") + directory::BobDN + "\n\n";
  const std::string sreMember = std::string("(memberOf=") + directory::SreGroupDN + ")";
  struct Case {
    const char* name;
    std::string base;
    const char* scope;
    std::string filter;
    std::string dns;  // the DNs found, in LDIF
  } cases[] = {
      {"admin check of an admin", directory::AliceDN, "sub", sreMember, alice},
      {"admin check of someone else", directory::BobDN, "sub", sreMember, ""},
      {"group lookup by its DN", directory::SreGroupDN, "sub", "(objectClass=posixGroup)",
       std::string("dn: ") + directory::SreGroupDN + "\n\n"},
      {"base object, DN in other letter case", "CN=Alice, OU=Wizards, DC=Example, DC=Com", "base", "(objectClass=*)",
       alice},
      {"one level below a group's users", "ou=builders,dc=example,dc=com", "one", "(objectClass=posixAccount)", bob},
      {"initial substring", directory::BaseDN, "sub", "(uid=ali*)", alice},
      {"any substring, other case", directory::BaseDN, "sub", "(&(objectClass=posixAccount)(cn=*LIC*))", alice},
      {"numeric ordering", directory::BaseDN, "sub", "(&(objectClass=posixAccount)(uidNumber>=5002)(uidNumber<=5008))",
       bob},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = testsupport::RunProcess({"ldapsearch", "-x", "-LLL", "-o", "ldif-wrap=no", "-H", server.LdapURI(), "-D",
                                      directory::LookupDN, "-w", directory::LookupPassword, "-b", c.base, "-s",
                                      c.scope, c.filter, "1.1"},
                                     {}, 30s);
    EXPECT_EQ(r.ExitCode, 0) << r.Stderr << server.Logs();
    EXPECT_EQ(r.Stdout, c.dns) << server.Logs();
  }
}

}  // namespace
}  // namespace veyrun::integration
