// django-auth-ldap as a Django application configures it: the user found by a
// search as the lookup account, then bound as; first and last name and address
// copied from givenName, sn and mail; a required group checked by a Compare on
// its member attribute. The users land in SQLite in a temp dir.
#include <gtest/gtest.h>

#include "tests/integration/client_directory.h"
#include "tests/support/temp_dir.h"

namespace veyrun::integration {
namespace {

using namespace std::chrono_literals;

const char* const loginScript = R"py(
import logging, sys
import django, ldap
from django.conf import settings
from django_auth_ldap.config import GroupOfNamesType, LDAPSearch
uri, base, lookup_dn, lookup_password, group, database = sys.argv[1:7]
settings.configure(
    DATABASES={'default': {'ENGINE': 'django.db.backends.sqlite3', 'NAME': database}},
    INSTALLED_APPS=['django.contrib.auth', 'django.contrib.contenttypes'],
    DEFAULT_AUTO_FIELD='django.db.models.AutoField',
    AUTHENTICATION_BACKENDS=['django_auth_ldap.backend.LDAPBackend'],
    AUTH_LDAP_SERVER_URI=uri,
    AUTH_LDAP_BIND_DN=lookup_dn,
    AUTH_LDAP_BIND_PASSWORD=lookup_password,
    AUTH_LDAP_USER_SEARCH=LDAPSearch(base, ldap.SCOPE_SUBTREE, '(uid=%(user)s)'),
    AUTH_LDAP_USER_ATTR_MAP={'first_name': 'givenName', 'last_name': 'sn', 'email': 'mail'},
    AUTH_LDAP_GROUP_SEARCH=LDAPSearch(base, ldap.SCOPE_SUBTREE, '(objectClass=groupOfNames)'),
    AUTH_LDAP_GROUP_TYPE=GroupOfNamesType(),
    AUTH_LDAP_REQUIRE_GROUP=group,
)
# Why a login was refused, for the failure message.
logging.basicConfig(stream=sys.stderr, level=logging.DEBUG)
django.setup()
from django.core.management import call_command
from django.contrib.auth import authenticate
call_command('migrate', verbosity=0)
for line in sys.stdin.read().splitlines():
    name, password = line.split(' ', 1)
    user = authenticate(username=name, password=password)
    print(name, 'refused' if user is None else [user.username, user.first_name, user.last_name, user.email])
)py";

TEST(DjangoAuthLdap, LogsInMembersWithTheirNamesAndAddress) {
  ClientDirectory server;
  testsupport::TempDir dir;
  const std::string logins = std::string("alice ") + directory::AlicePassword + "\n" +
                             "alice not-the-password\n" + "bob " + directory::BobPassword + "\n";
  auto r = testsupport::RunProcess({"/usr/bin/python3", "-c", loginScript, server.LdapURI(), directory::BaseDN,
                                    directory::LookupDN, directory::LookupPassword, directory::SreGroupDN,
                                    (dir.Path() / "db.sqlite3").string()},
                                   {}, 60s, logins);
  EXPECT_EQ(r.ExitCode, 0) << r.Stderr << server.Logs();
  // bob's password is right, but he is no member of sre.
  EXPECT_EQ(r.Stdout,
            "alice ['alice', 'Alice', 'Liddell', 'alice@example.com']\n"
            "alice refused\n"
            "bob refused\n")
      << r.Stderr << server.Logs();
}

}  // namespace
}  // namespace veyrun::integration
