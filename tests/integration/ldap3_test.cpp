// python3-ldap3 with its defaults: Server() reads the root DSE for a schema
// right after the bind, before the application's search; get_info=ALL reads
// the root DSE's other attributes too.
#include <gtest/gtest.h>

#include "tests/integration/client_directory.h"

namespace veyrun::integration {
namespace {

using namespace std::chrono_literals;

// ldap3's bind() returns False on a refused login instead of raising, so the script prints the
// result code and still exits 0. The three root DSE lines are printed only when server.info is
// filled, and the search runs only on a bound connection.
const char* const defaultsScript = R"py(
import ssl, sys
from ldap3 import Server, Connection, Tls, ALL
uri, ca, user, password, info = sys.argv[1:6]
tls = Tls(ca_certs_file=ca, validate=ssl.CERT_REQUIRED) if uri.startswith('ldaps') else None
server = Server(uri, tls=tls, get_info=ALL) if info == 'all' else Server(uri, tls=tls)
conn = Connection(server, user=user, password=password)
print('bind', conn.bind(), conn.result['result'])
if server.info:
    print('naming', list(server.info.naming_contexts))
    print('versions', list(server.info.supported_ldap_versions))
    print('vendor', list(server.info.vendor_name))
print('schema', server.schema is not None)
if conn.bound:
    conn.search('dc=example,dc=com', '(uid=alice)', attributes=['uidNumber'])
    print('search', conn.result['result'], [str(e.entry_dn) for e in conn.entries])
)py";

TEST(Ldap3, DefaultServerReadsTheRootDSEAndSearches) {
  ClientDirectory server;
  const std::string search = "search 0 ['cn=alice,ou=wizards,dc=example,dc=com']\n";
  // The last script argument and the exact output for it. Only "all" prints the naming, versions
  // and vendor lines; the search must give the same answer either way.
  struct Case {
    const char* info;
    std::string output;
  } cases[] = {
      {"default", "bind True 0\nschema False\n" + search},
      {"all", "bind True 0\nnaming ['dc=example,dc=com']\nversions ['3']\nvendor ['veyrun']\nschema False\n" + search},
  };
  for (const auto& uri : {server.LdapURI(), server.LdapsURI()}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(uri + " " + c.info);
      // Each case gets a python3 process of its own, so nothing ldap3 has read about the server
      // carries over to the next one.
      auto ok = testsupport::RunProcess({"/usr/bin/python3", "-c", defaultsScript, uri, server.Certificates().CAFile,
                                         directory::AliceDN, directory::AlicePassword, c.info},
                                        {}, 60s);
      EXPECT_EQ(ok.ExitCode, 0) << ok.Stderr << server.Logs();
      EXPECT_EQ(ok.Stdout, c.output) << ok.Stderr << server.Logs();
    }
    auto bad = testsupport::RunProcess({"/usr/bin/python3", "-c", defaultsScript, uri, server.Certificates().CAFile,
                                        directory::AliceDN, "not-the-password", "default"},
                                       {}, 60s);
    EXPECT_EQ(bad.ExitCode, 0) << bad.Stderr;
    // 49 is LDAP's invalidCredentials. The connection is not bound, so the output ends before any
    // search line.
    EXPECT_EQ(bad.Stdout, "bind False 49\nschema False\n") << bad.Stderr;
  }
}

}  // namespace
}  // namespace veyrun::integration
