// Ruby's net-ldap bind_as, as web applications (GitLab's login among them) use
// it: a service bind, a search for the user, then a bind as the found DN. Its
// search first reads the root DSE for the supported controls.
#include <gtest/gtest.h>

#include "tests/integration/client_directory.h"

namespace veyrun::integration {
namespace {

using namespace std::chrono_literals;

const char* const bindAsScript = R"ruby(
require 'net/ldap'
host, port, scheme, ca, bind_dn, bind_password = ARGV.shift(6)
options = { host: host, port: port.to_i,
            auth: { method: :simple, username: bind_dn, password: bind_password } }
if scheme == 'ldaps'
  options[:encryption] = { method: :simple_tls, tls_options: { ca_file: ca, verify_mode: OpenSSL::SSL::VERIFY_PEER } }
end
ldap = Net::LDAP.new(options)
ARGV.each_slice(2) do |uid, password|
  found = ldap.bind_as(base: 'dc=example,dc=com', filter: "(uid=#{uid})", password: password)
  if found
    puts "#{uid}: #{found.first.dn}"
  else
    puts "#{uid}: refused #{ldap.get_operation_result.code}"
  end
end
)ruby";

TEST(NetLdap, BindAsFindsTheUserAndChecksThePassword) {
  ClientDirectory server;
  struct Endpoint {
    const char* scheme;
    uint16_t port;
  };
  for (const auto& ep : {Endpoint{"ldap", server.LdapPort()}, Endpoint{"ldaps", server.LdapsPort()}}) {
    SCOPED_TRACE(ep.scheme);
    auto r = testsupport::RunProcess({"ruby", "-e", bindAsScript, "127.0.0.1", std::to_string(ep.port), ep.scheme,
                                      server.Certificates().CAFile, directory::LookupDN, directory::LookupPassword,
                                      "alice", directory::AlicePassword, "alice", "not-the-password", "bob",
                                      directory::BobPassword, "nobody-here", "whatever"},
                                     {}, 60s);
    EXPECT_EQ(r.ExitCode, 0) << r.Stderr << server.Logs();
    EXPECT_EQ(r.Stdout,
              "alice: cn=alice,ou=wizards,dc=example,dc=com\n"
              "alice: refused 49\n"
              "bob: cn=bob,ou=builders,dc=example,dc=com\n"
              "nobody-here: refused 0\n")
        << r.Stderr << server.Logs();
  }
}

}  // namespace
}  // namespace veyrun::integration
