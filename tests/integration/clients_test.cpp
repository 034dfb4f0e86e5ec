// The built binary with real clients: OpenLDAP's ldapwhoami and ldapsearch, and
// python3-ldap3, over plain LDAP and over LDAPS.
#include <gtest/gtest.h>

#include "service/config_backend/password.h"
#include "tests/integration/veyrun_process.h"
#include "tests/support/certs.h"
#include "tests/support/port.h"
#include "tests/support/password_digest.h"

#include <fmt/format.h>

namespace veyrun::integration {
namespace {

using namespace std::chrono_literals;

// Both servers get this same text, so one expected output serves both endpoints. alice is in staff
// through PrimaryGroup 5501 and in admins through OtherGroups 5503, which covers both ways into a
// group. Bob has a capital letter so that the tests can tell the configured spelling from the one
// a client sends.
std::string usersAndGroups() {
  return fmt::format(R"(
[Backend]
BaseDN = "dc=example,dc=com"

[[Users]]
Name = "alice"
UnixID = 5001
PrimaryGroup = 5501
OtherGroups = [5503]
PassSHA256 = "{}"
SSHKeys = ["ssh-ed25519 AAAAC3Nza alice@example"]

[[Users]]
Name = "Bob"
UnixID = 5002
PrimaryGroup = 5502
PassSHA256 = "{}"

[[Groups]]
Name = "staff"
UnixID = 5501

[[Groups]]
Name = "builders"
UnixID = 5502

[[Groups]]
Name = "admins"
UnixID = 5503
)",
                     testsupport::PassSHA256Of("wonderland"), testsupport::PassSHA256Of("builder"));
}

// The two servers start once and are shared by the tests below, which is why the state is static.
// A test must therefore leave the directory as it found it: the ones after it expect the same
// entries and passwords.
class Clients : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testsupport::TempDir();
    certs_ = new testsupport::TestCertificates(testsupport::MakeTestCertificates(dir_->Path()));
    // The ports are picked before the servers start because the config text has to contain them.
    ldapPort_ = testsupport::FreePort();
    ldapsPort_ = testsupport::FreePort();
    // No config file name is passed to RunningVeyrun here, unlike in ClientDirectory, so each
    // server gets a directory of its own.
    plainDir_ = new testsupport::TempDir();
    tlsDir_ = new testsupport::TempDir();
    // This server has no certificate, and the tests talk to it in clear text without asking for
    // StartTLS.
    plain_ = new RunningVeyrun(*plainDir_, fmt::format("[Frontend]\nTLS = false\nListen = \"127.0.0.1:{}\"\n{}",
                                                       ldapPort_, usersAndGroups()));
    tls_ = new RunningVeyrun(*tlsDir_, fmt::format("[Frontend]\nListen = \"127.0.0.1:{}\"\nCert = \"{}\"\nKey = \"{}\"\n{}",
                                                   ldapsPort_, certs_->CertFile, certs_->KeyFile,
                                                   usersAndGroups()));
    // The result is only stored here and is asserted in SetUp. If the first port does not open
    // within 20 seconds, the second is not waited for.
    started_ = testsupport::WaitForPort(ldapPort_, 20s) && testsupport::WaitForPort(ldapsPort_, 20s);
  }
  // Checked per test: a failed assertion in SetUpTestSuite would make ctest count
  // the tests as skipped.
  void SetUp() override {
    // A fatal failure here keeps the test body from running. Both logs are printed, since started_
    // does not tell which server failed.
    ASSERT_TRUE(started_) << plain_->Process().Stderr() << tls_->Process().Stderr();
  }
  // The servers go first, while the directories and certificate files they were started with still
  // exist. A pointer that was never set is null, and deleting it does nothing.
  static void TearDownTestSuite() {
    delete plain_;
    delete tls_;
    delete plainDir_;
    delete tlsDir_;
    delete certs_;
    delete dir_;
  }

  struct Endpoint {
    const char* name;
    std::string uri;
  };
  // Built on each call, because the ports are still 0 until SetUpTestSuite has run.
  static std::vector<Endpoint> endpoints() {
    return {{"ldap", fmt::format("ldap://127.0.0.1:{}", ldapPort_)},
            {"ldaps", fmt::format("ldaps://127.0.0.1:{}", ldapsPort_)}};
  }
  static std::vector<std::string> clientEnv() {
    return {"LDAPTLS_CACERT=" + certs_->CAFile, "LDAPTLS_REQCERT=demand"};
  }
  static testsupport::ProcessResult ldapsearch(const std::string& uri, std::vector<std::string> args) {
    // -LLL drops comments and the version line, and ldif-wrap=no keeps long values on one line, so
    // that the output can be compared as a whole string. The caller's arguments come last because
    // they may end with a filter and attribute names, which must follow the options.
    std::vector<std::string> argv = {"ldapsearch", "-x", "-LLL", "-o", "ldif-wrap=no", "-H", uri};
    argv.insert(argv.end(), args.begin(), args.end());
    return testsupport::RunProcess(argv, clientEnv(), 30s);
  }

  static inline testsupport::TempDir* dir_ = nullptr;
  static inline testsupport::TempDir* plainDir_ = nullptr;
  static inline testsupport::TempDir* tlsDir_ = nullptr;
  static inline testsupport::TestCertificates* certs_ = nullptr;
  static inline RunningVeyrun* plain_ = nullptr;
  static inline RunningVeyrun* tls_ = nullptr;
  static inline uint16_t ldapPort_ = 0;
  static inline uint16_t ldapsPort_ = 0;
  // Stays false if the setup does not get as far as the waits, so the tests fail rather than run
  // against nothing.
  static inline bool started_ = false;
};

// The ou is the name of the primary group: alice has PrimaryGroup 5501, which is staff.
const std::string aliceDN = "cn=alice,ou=staff,dc=example,dc=com";

// The whole entry as ldapsearch prints it. The comparison is by string, so the order of attributes
// and values counts, for example admins before staff in memberOf. The blank line at the end closes
// the LDIF entry and is part of the output.
const char* const aliceLDIF =
    "dn: cn=alice,ou=staff,dc=example,dc=com\n"
    "cn: alice\n"
    "uid: alice\n"
    "ou: staff\n"
    "uidNumber: 5001\n"
    "accountStatus: active\n"
    "objectClass: posixAccount\n"
    "objectClass: top\n"
    "objectClass: person\n"
    "objectClass: organizationalPerson\n"
    "objectClass: inetOrgPerson\n"
    "objectClass: ldapPublicKey\n"
    "homeDirectory: /home/alice\n"
    "loginShell: /bin/bash\n"
    "description: alice via LDAP\n"
    "gecos: alice via LDAP\n"
    "gidNumber: 5501\n"
    "memberOf: cn=admins,ou=groups,dc=example,dc=com\n"
    "memberOf: cn=staff,ou=groups,dc=example,dc=com\n"
    "sshPublicKey: ssh-ed25519 AAAAC3Nza alice@example\n"
    "sn: alice\n"
    "displayName: alice\n"
    "\n";

TEST_F(Clients, LdapwhoamiBindsOrIsRefused) {
  for (const auto& ep : endpoints()) {
    SCOPED_TRACE(ep.name);
    auto ok = testsupport::RunProcess({"ldapwhoami", "-x", "-H", ep.uri, "-D", aliceDN, "-w", "wonderland"},
                                      clientEnv(), 30s);
    // EXPECT rather than ASSERT lets the remaining clients and the second endpoint run after a
    // failure.
    EXPECT_EQ(ok.ExitCode, 0) << ok.Stderr;
    EXPECT_EQ(ok.Stdout, "dn:" + std::string(aliceDN) + "\n");
    auto bad = testsupport::RunProcess({"ldapwhoami", "-x", "-H", ep.uri, "-D", aliceDN, "-w", "wrong"},
                                       clientEnv(), 30s);
    // The tool exits with the LDAP result code, here 49 for invalid credentials.
    EXPECT_EQ(bad.ExitCode, 49);
    EXPECT_NE(bad.Stderr.find("ldap_bind: Invalid credentials (49)"), std::string::npos) << bad.Stderr;
    // A capitalised configured name binds whatever the letter case of the DN.
    auto bob = testsupport::RunProcess(
        {"ldapwhoami", "-x", "-H", ep.uri, "-D", "CN=BOB,OU=builders,DC=example,DC=com", "-w", "builder"},
        clientEnv(), 30s);
    EXPECT_EQ(bob.ExitCode, 0) << bob.Stderr;
    // The answer repeats the DN as the client wrote it, CN=BOB, and not the configured spelling
    // Bob.
    EXPECT_EQ(bob.Stdout, "dn:CN=BOB,OU=builders,DC=example,DC=com\n");
  }
}

// Each case runs on both endpoints after binding as alice. In "selected attributes" the client
// asks for uidNumber before CN, yet cn comes first and in lower case: the server's order and
// spelling win. In "substrings and ordering" Bob's uidNumber is exactly 5002, so >= must include
// the bound.
TEST_F(Clients, LdapsearchLDIF) {
  struct Case {
    const char* name;
    // The filter, followed by the attributes to return; with no attributes named, the case expects
    // the full entry.
    std::vector<std::string> args;
    // A search that matches nothing still succeeds, so those cases expect 0 with empty output.
    int exit;
    std::string ldif;
  } cases[] = {
      {"account by uid", {"(uid=alice)"}, 0, aliceLDIF},
      {"account by object class and uid", {"(&(objectClass=posixAccount)(uid=ALICE))"}, 0, aliceLDIF},
      {"selected attributes", {"(uid=Bob)", "uidNumber", "CN", "memberOf"}, 0,
       "dn: cn=Bob,ou=builders,dc=example,dc=com\ncn: Bob\nuidNumber: 5002\n"
       "memberOf: cn=builders,ou=groups,dc=example,dc=com\n\n"},
      {"groups of a member", {"(&(objectClass=posixGroup)(memberUid=alice))", "cn", "memberUid", "uniqueMember"}, 0,
       "dn: cn=staff,ou=groups,dc=example,dc=com\ncn: staff\n"
       "uniqueMember: cn=alice,ou=staff,dc=example,dc=com\nmemberUid: alice\n\n"
       "dn: cn=admins,ou=groups,dc=example,dc=com\ncn: admins\n"
       "uniqueMember: cn=alice,ou=staff,dc=example,dc=com\nmemberUid: alice\n\n"},
      {"group entry", {"(&(objectClass=posixGroup)(cn=builders))"}, 0,
       "dn: cn=builders,ou=groups,dc=example,dc=com\ncn: builders\ndescription: builders via LDAP\n"
       "gidNumber: 5502\nobjectClass: posixGroup\nobjectClass: top\nobjectClass: groupOfNames\n"
       "objectClass: groupOfUniqueNames\nuniqueMember: cn=Bob,ou=builders,dc=example,dc=com\n"
       "memberUid: Bob\nmember: cn=Bob,ou=builders,dc=example,dc=com\n\n"},
      {"no match", {"(uid=nobody)"}, 0, ""},
      {"other object class finds nothing", {"(objectClass=sudoRole)"}, 0, ""},
      {"substrings and ordering", {"(&(uid=*o*)(uidNumber>=5002))", "uid"}, 0,
       "dn: cn=Bob,ou=builders,dc=example,dc=com\nuid: Bob\n\n"},
  };
  for (const auto& ep : endpoints()) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(ep.name) + ": " + c.name);
      // These options must stand before the case's own arguments, as the filter and attribute
      // names are positional.
      std::vector<std::string> args = {"-D", aliceDN, "-w", "wonderland", "-b", "dc=example,dc=com"};
      args.insert(args.end(), c.args.begin(), c.args.end());
      auto r = ldapsearch(ep.uri, args);
      EXPECT_EQ(r.ExitCode, c.exit) << r.Stderr;
      EXPECT_EQ(r.Stdout, c.ldif);
    }
  }
}

// RootDSE cuts the objectClass line out of this text by offset, so the first two lines cannot
// change without changing the numbers there.
const char* const rootDSELDIF =
    "dn:\n"
    "objectClass: top\n"
    "namingContexts: dc=example,dc=com\n"
    "defaultNamingContext: dc=example,dc=com\n"
    "supportedLDAPVersion: 3\n"
    "supportedExtension: 1.3.6.1.4.1.4203.1.11.3\n"
    "supportedControl: 1.2.840.113556.1.4.319\n"
    "vendorName: veyrun\n"
    "vendorVersion: 0.1\n"
    "\n";

// ldap3 reads the root DSE on a connection that never binds.
const char* const rootDSEScript = R"(
import ssl, sys
from ldap3 import Server, Connection, Tls, BASE
uri, ca = sys.argv[1:3]
tls = Tls(ca_certs_file=ca, validate=ssl.CERT_REQUIRED) if uri.startswith('ldaps') else None
conn = Connection(Server(uri, tls=tls, get_info=None))
conn.open()
for attributes in (['namingContexts', 'vendorName'], ['+'], ['*']):
    conn.search('', '(objectClass=*)', BASE, attributes=attributes)
    print(conn.result['result'], sorted(conn.response[0]['raw_attributes']))
conn.search('dc=example,dc=com', '(uid=alice)', BASE)
print(conn.result['result'])
)";

TEST_F(Clients, RootDSE) {
  for (const auto& ep : endpoints()) {
    SCOPED_TRACE(ep.name);
    // No attribute list and "*" both give the full entry, while "+" asks for operational
    // attributes and leaves out objectClass.
    for (std::vector<std::string> attributes : {std::vector<std::string>{}, {"*"}, {"+"}}) {
      // An empty base with scope "base" reads the root DSE alone. The filter is spelled out so
      // that the attribute names can follow it.
      std::vector<std::string> args = {"-D", aliceDN, "-w", "wonderland", "-b", "", "-s", "base", "(objectClass=*)"};
      args.insert(args.end(), attributes.begin(), attributes.end());
      auto r = ldapsearch(ep.uri, args);
      EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
      // "dn:" and its newline take 4 characters, and "objectClass: top" with its newline takes 17,
      // so replace(4, 17, "") removes exactly the second line.
      const std::string want = attributes == std::vector<std::string>{"+"}
                                   ? std::string(rootDSELDIF).replace(4, 17, "")  // no objectClass
                                   : rootDSELDIF;
      EXPECT_EQ(r.Stdout, want);
    }
    auto unbound = testsupport::RunProcess({"/usr/bin/python3", "-c", rootDSEScript, ep.uri, certs_->CAFile}, {}, 60s);
    EXPECT_EQ(unbound.ExitCode, 0) << unbound.Stderr;
    // One line for each of the three attribute lists, with names sorted by the script so the
    // server's order does not matter here. The last line is the search for alice below the base,
    // which gets 50 because the connection has not bound.
    EXPECT_EQ(unbound.Stdout,
              "0 ['namingContexts', 'vendorName']\n"
              "0 ['defaultNamingContext', 'namingContexts', 'supportedControl', 'supportedExtension', "
              "'supportedLDAPVersion', 'vendorName', 'vendorVersion']\n"
              "0 ['defaultNamingContext', 'namingContexts', 'objectClass', 'supportedControl', "
              "'supportedExtension', 'supportedLDAPVersion', 'vendorName', 'vendorVersion']\n"
              "50\n");
  }
}

// alice is in staff by her primary group and in admins by OtherGroups, and memberUid must hold for
// both. The Admins case also varies letter case in the DN, attribute and value, and has a space
// after a comma.
TEST_F(Clients, Ldapcompare) {
  struct Case {
    const char* dn;
    const char* assertion;
    // ldapcompare reports its answer in the exit status: 6 for true, 5 for false, and another LDAP
    // code such as 32 when the entry does not exist.
    int exit;
    const char* out;
  } cases[] = {
      {"cn=staff,ou=groups,dc=example,dc=com", "memberUid:alice", 6, "TRUE\n"},
      {"CN=Admins, OU=Groups,DC=Example,DC=com", "memberuid:ALICE", 6, "TRUE\n"},
      {"cn=builders,ou=groups,dc=example,dc=com", "memberUid:alice", 5, "FALSE\n"},
      {"cn=Bob,ou=builders,dc=example,dc=com", "uidNumber:5002", 6, "TRUE\n"},
      {"cn=nobody,ou=groups,dc=example,dc=com", "cn:nobody", 32, "Compare Result: No such object (32)\nUNDEFINED\n"},
  };
  for (const auto& ep : endpoints()) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(ep.name) + ": " + c.dn + " " + c.assertion);
      auto r = testsupport::RunProcess(
          {"ldapcompare", "-x", "-H", ep.uri, "-D", aliceDN, "-w", "wonderland", c.dn, c.assertion},
          clientEnv(), 30s);
      EXPECT_EQ(r.ExitCode, c.exit) << r.Stderr;
      EXPECT_EQ(r.Stdout, c.out);
    }
  }
}

// The same search is sent twice on one connection. Had the server hung up after the first refusal,
// the second would raise an exception and print "closed".
const char* const unboundScript = R"(
import ssl, sys
from ldap3 import Server, Connection, Tls, SUBTREE
uri, ca = sys.argv[1:3]
tls = Tls(ca_certs_file=ca, validate=ssl.CERT_REQUIRED) if uri.startswith('ldaps') else None
conn = Connection(Server(uri, tls=tls, get_info=None))
conn.open()
conn.search('dc=example,dc=com', '(uid=alice)', SUBTREE)
print('search', conn.result['result'], len(conn.entries))
try:
    conn.search('dc=example,dc=com', '(uid=alice)', SUBTREE)
    print('search', conn.result['result'], len(conn.entries))
except Exception:
    print('closed')
)";

TEST_F(Clients, LdapsearchRefusals) {
  for (const auto& ep : endpoints()) {
    SCOPED_TRACE(ep.name);
    // ldapsearch binds anonymously first: the bind succeeds, the search below
    // the base is refused, and the root DSE is open to it.
    auto anonymous = ldapsearch(ep.uri, {"-b", "dc=example,dc=com", "(uid=alice)"});
    EXPECT_EQ(anonymous.ExitCode, 50) << anonymous.Stderr;
    // Besides the exit status, the entry itself must not show up in the output.
    EXPECT_EQ(anonymous.Stdout.find("dn: cn=alice"), std::string::npos) << anonymous.Stdout;
    // "namingContexts" has no "=", so ldapsearch takes it as an attribute name and uses its
    // default filter, (objectClass=*).
    auto rootDSE = ldapsearch(ep.uri, {"-b", "", "-s", "base", "namingContexts"});
    EXPECT_EQ(rootDSE.ExitCode, 0) << rootDSE.Stderr;
    EXPECT_NE(rootDSE.Stdout.find("namingContexts: dc=example,dc=com"), std::string::npos) << rootDSE.Stdout;
    // A name without a password is no anonymous bind.
    auto unauthenticated = ldapsearch(ep.uri, {"-D", aliceDN, "-w", "", "-b", "", "-s", "base"});
    // The base and scope are those of the root DSE, which an anonymous client may read, so the 53
    // comes from the bind and not from the search.
    EXPECT_EQ(unauthenticated.ExitCode, 53) << unauthenticated.Stderr;
    // A search without any bind is refused with 50, and the connection kept.
    auto unbound = testsupport::RunProcess({"/usr/bin/python3", "-c", unboundScript, ep.uri, certs_->CAFile}, {}, 60s);
    EXPECT_EQ(unbound.ExitCode, 0) << unbound.Stderr;
    // Result 50 with no entries, both times.
    EXPECT_EQ(unbound.Stdout, "search 50 0\nsearch 50 0\n");
    // A valid bind does not help outside the configured BaseDN: dc=org gives 50, not an empty
    // result.
    auto outside = ldapsearch(ep.uri, {"-D", aliceDN, "-w", "wonderland", "-b", "dc=org", "(uid=alice)"});
    EXPECT_EQ(outside.ExitCode, 50) << outside.Stderr;
  }
}

// Password Modify after a bind: refused as every write is, and the session
// goes on with the same identity.
const char* const passwordModifyScript = R"(
import ssl, sys
from ldap3 import Server, Connection, Tls
uri, ca, user, password = sys.argv[1:5]
tls = Tls(ca_certs_file=ca, validate=ssl.CERT_REQUIRED) if uri.startswith('ldaps') else None
conn = Connection(Server(uri, tls=tls, get_info=None), user=user, password=password)
print('bind', conn.bind())
conn.extend.standard.modify_password(user, password, 'changed')
print('passwd', conn.result['result'])
print('whoami', conn.extend.standard.who_am_i())
)";

TEST_F(Clients, PasswordModifyIsUnwillingAndKeepsTheConnection) {
  for (const auto& ep : endpoints()) {
    SCOPED_TRACE(ep.name);
    // No user is named, so the request is for the bound identity, alice, to change her own
    // password to "changed".
    auto passwd = testsupport::RunProcess(
        {"ldappasswd", "-x", "-H", ep.uri, "-D", aliceDN, "-w", "wonderland", "-s", "changed"}, clientEnv(), 30s);
    // ldappasswd exits 1 on any refusal and prints the code.
    EXPECT_EQ(passwd.ExitCode, 1) << passwd.Stderr;
    EXPECT_NE(passwd.Stdout.find("Result: Server is unwilling to perform (53)"), std::string::npos) << passwd.Stdout;
    auto kept = testsupport::RunProcess(
        {"/usr/bin/python3", "-c", passwordModifyScript, ep.uri, certs_->CAFile, aliceDN, "wonderland"}, {}, 60s);
    EXPECT_EQ(kept.ExitCode, 0) << kept.Stderr;
    // The whoami runs on the connection that was just refused, so its answer shows that the bind
    // as alice outlived the refusal.
    EXPECT_EQ(kept.Stdout, "bind True\npasswd 53\nwhoami dn:" + aliceDN + "\n");
    // A new connection with the old password: had either attempt above taken effect, this bind
    // would fail.
    auto still = testsupport::RunProcess({"ldapwhoami", "-x", "-H", ep.uri, "-D", aliceDN, "-w", "wonderland"},
                                         clientEnv(), 30s);
    EXPECT_EQ(still.ExitCode, 0) << "the password is the configured one still: " << still.Stderr;
  }
}

// python3-ldap3: bind, then search, printing what came back.
const char* const ldap3Script = R"(
import json, ssl, sys
from ldap3 import Server, Connection, Tls, SUBTREE
uri, ca, user, password = sys.argv[1:5]
tls = Tls(ca_certs_file=ca, validate=ssl.CERT_REQUIRED) if uri.startswith('ldaps') else None
conn = Connection(Server(uri, tls=tls, get_info=None), user=user, password=password)
if not conn.bind():
    print('bind', conn.result['result'])
    sys.exit(0)
conn.search('dc=example,dc=com', '(&(objectClass=posixAccount)(uid=alice))', SUBTREE,
            attributes=['uid', 'uidNumber', 'gidNumber', 'memberOf', 'sshPublicKey'])
for e in conn.response:
    if e.get('type') == 'searchResEntry':
        print(e['dn'], json.dumps(e['raw_attributes'] and {k: [v.decode() for v in vs] for k, vs in e['raw_attributes'].items()}, sort_keys=True))
print('done', conn.result['result'])
conn.unbind()
)";

TEST_F(Clients, Python3Ldap3) {
  for (const auto& ep : endpoints()) {
    SCOPED_TRACE(ep.name);
    auto ok = testsupport::RunProcess({"/usr/bin/python3", "-c", ldap3Script, ep.uri, certs_->CAFile, aliceDN, "wonderland"},
                                      {}, 60s);
    EXPECT_EQ(ok.ExitCode, 0) << ok.Stderr;
    // The script sorts the attribute names, but the values keep the order the server sent, so
    // memberOf must list admins before staff.
    EXPECT_EQ(ok.Stdout,
              "cn=alice,ou=staff,dc=example,dc=com {\"gidNumber\": [\"5501\"], \"memberOf\": "
              "[\"cn=admins,ou=groups,dc=example,dc=com\", \"cn=staff,ou=groups,dc=example,dc=com\"], "
              "\"sshPublicKey\": [\"ssh-ed25519 AAAAC3Nza alice@example\"], \"uid\": [\"alice\"], \"uidNumber\": [\"5001\"]}\ndone 0\n");
    auto bad = testsupport::RunProcess({"/usr/bin/python3", "-c", ldap3Script, ep.uri, certs_->CAFile, aliceDN, "nope"},
                                       {}, 60s);
    // The script handles a refused bind itself and exits 0, so only the printed code, 49, tells
    // refusal from success.
    EXPECT_EQ(bad.ExitCode, 0) << bad.Stderr;
    EXPECT_EQ(bad.Stdout, "bind 49\n");
  }
}

}  // namespace
}  // namespace veyrun::integration
