// Real LDAP clients (ldapwhoami, ldapsearch) against the test server, over plain
// TCP and over TLS with a certificate made for the test.
#include <gtest/gtest.h>

#include "tests/server/raw_client.h"
#include "tests/server/server_test_util.h"
#include "tests/server/test_server.h"
#include "tests/support/certs.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace servertest {
namespace {

using testsupport::RunProcess;

const std::string aliceDN = "uid=alice,ou=people,dc=example,dc=org";

// One way of reaching the server. The name becomes the suffix of the test's name, so it may hold
// only letters, digits and underscores.
struct Transport {
  const char* name;
  bool tls;
  const char* host;
};

// Each test gets its own temporary directory, certificates and server, so nothing carries over
// from one test to the next.
class ClientsTest : public ::testing::TestWithParam<Transport> {
 protected:
  void SetUp() override {
    // Certificates are made for the plain transport as well, because env() names the authority's
    // file in both cases.
    certs_ = testsupport::MakeTestCertificates(dir_.Path());
    TestServer::Options options;
    if (GetParam().tls) {
      options.CertFile = certs_.CertFile;
      options.KeyFile = certs_.KeyFile;
    }
    server_ = std::make_unique<TestServer>(options);
  }

  std::string uri() const {
    return std::string(GetParam().tls ? "ldaps://" : "ldap://") + GetParam().host + ":" +
           std::to_string(server_->Port());
  }
  std::vector<std::string> env() const {
    // Only the generated authority is trusted; nothing from the system's configuration.
    return {"LDAPTLS_CACERT=" + certs_.CAFile, "LDAPTLS_REQCERT=demand", "LDAPCONF=/dev/null",
            "LDAPRC=/dev/null"};
  }
  // The case's arguments follow the common ones, so a case can give -b again and the later base
  // takes the place of the default. All binds are made as alice, and the client gets 30 seconds.
  testsupport::ProcessResult search(std::vector<std::string> args) {
    std::vector<std::string> argv = {"ldapsearch", "-x", "-H",      uri(), "-D",
                                     aliceDN,      "-w", "alicepw", "-b",  "dc=example,dc=org"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProcess(argv, env(), std::chrono::seconds(30));
  }

  // Members are destroyed in reverse order: the server goes first, while the directory with its
  // certificate files still exists.
  testsupport::TempDir dir_;
  testsupport::TestCertificates certs_;
  std::unique_ptr<TestServer> server_;
};

TEST_P(ClientsTest, WhoamiAnswersTheBoundDN) {
  auto ok = RunProcess({"ldapwhoami", "-x", "-H", uri(), "-D", aliceDN, "-w", "alicepw"}, env());
  EXPECT_EQ(ok.ExitCode, 0) << ok.Stderr;
  // The whole output is compared: the identity in its "dn:" form and the line end that the client
  // prints.
  EXPECT_EQ(ok.Stdout, "dn:" + std::string(aliceDN) + "\n");

  auto bad = RunProcess({"ldapwhoami", "-x", "-H", uri(), "-D", aliceDN, "-w", "wrong"}, env());
  // The client exits with the LDAP result code, here 49 for invalid credentials.
  EXPECT_EQ(bad.ExitCode, 49);
  EXPECT_NE(bad.Stderr.find("Invalid credentials (49)"), std::string::npos) << bad.Stderr;
}

TEST_P(ClientsTest, SearchesGetTheServersFilterScopeLimitsAndAttributeSelection) {
  // The strings in present and absent are looked for anywhere in the client's standard output, so
  // they must be specific enough not to match a comment line or another attribute by chance.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> present;
    std::vector<std::string> absent;
    int exitCode;
  };
  // The directory hands over every entry, so what is missing from the output was held back by the
  // server. With a size limit of 1 alice comes through, bob does not, and the result is 4. Pages
  // of one entry give four responses, two entries and two search results, and the last cookie is
  // empty. The escaped \2a stands for a literal asterisk; taken as a wildcard it would match
  // alice. The last base differs from her DN in case and blanks and must still name the same
  // entry.
  const Case cases[] = {
      {"one account, two attributes",
       {"(&(objectClass=posixAccount)(uid=alice))", "cn", "uidNumber"},
       {"dn: " + aliceDN, "cn: Alice Liddell", "uidNumber: 5001", "result: 0 Success",
        "numEntries: 1"},
       {"loginShell", "uid=bob"},
       0},
      {"all attributes with *",
       {"(uid=alice)", "*"},
       {"loginShell: /bin/bash", "sshPublicKey: ssh-ed25519", "mail: alice@example.org"},
       {},
       0},
      {"no attributes with 1.1", {"(uid=alice)", "1.1"}, {"dn: " + aliceDN}, {"cn:", "uid:"}, 0},
      {"groups",
       {"(objectClass=posixGroup)", "memberUid"},
       {"dn: cn=staff,ou=groups,dc=example,dc=org", "memberUid: alice", "memberUid: bob"},
       {"dn: uid="},
       0},
      {"size limit",
       {"-z", "1", "(objectClass=posixAccount)"},
       {"dn: " + aliceDN, "result: 4 Size limit exceeded"},
       {"uid=bob"},
       4},
      {"time limit honoured", {"-l", "10", "(uid=bob)"}, {"uid=bob", "result: 0 Success"}, {}, 0},
      {"one level",
       {"-s", "one", "-b", "ou=people,dc=example,dc=org", "(objectClass=*)", "1.1"},
       {"dn: " + aliceDN, "dn: uid=bob,ou=people,dc=example,dc=org"},
       {"cn=staff"},
       0},
      {"base object",
       {"-s", "base", "-b", aliceDN, "(objectClass=*)", "uid"},
       {"dn: " + aliceDN, "numEntries: 1"},
       {"uid=bob"},
       0},
      {"escaped value", {"(cn=Alice Liddell\\2a)"}, {"result: 0 Success"}, {"dn: uid="}, 0},
      {"paged, one entry a page",
       {"-E", "pr=1/noprompt", "(objectClass=posixAccount)", "uid"},
       {"uid: alice", "uid: bob", "pagedresults: cookie=\n\n# numResponses: 4", "numEntries: 2"},
       {},
       0},
      {"subtree below an entry",
       {"-b", "UID=Alice, OU=People,DC=example,DC=org", "(objectClass=*)", "1.1"},
       {"dn: " + aliceDN, "numEntries: 1"},
       {"uid=bob", "cn=staff"},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = search(c.args);
    // The output goes into the failure message, since the exit code alone would not tell which
    // answer went wrong.
    EXPECT_EQ(r.ExitCode, c.exitCode) << r.Stdout << r.Stderr;
    for (const auto& s : c.present)
      EXPECT_NE(r.Stdout.find(s), std::string::npos) << s << "\n" << r.Stdout;
    for (const auto& s : c.absent)
      EXPECT_EQ(r.Stdout.find(s), std::string::npos) << s << "\n" << r.Stdout;
  }
}

// The generator runs each TEST_P twice, and the last argument turns the transport's name into the
// readable part of the test name.
INSTANTIATE_TEST_SUITE_P(Transports, ClientsTest,
                         // By address only: libldap checks the certificate against the
                         // reverse lookup of the peer, which is not "localhost" on every host.
                         ::testing::Values(Transport{"Plain", false, "127.0.0.1"},
                                           Transport{"TLS", true, "127.0.0.1"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ClientsTLS, PlainLDAPOnTheTLSPortIsDroppedAndTLSStillServed) {
  testsupport::TempDir dir;
  auto certs = testsupport::MakeTestCertificates(dir.Path());
  TestServer server({.CertFile = certs.CertFile, .KeyFile = certs.KeyFile});
  // Several plain clients come one after another, so a server that lost its listener or a worker
  // to the first would show it.
  for (int i = 0; i < 3; ++i) {
    RawClient plain(server.Port());
    // A bind starts with octet 0x30, which is no TLS record type, so the handshake cannot get past
    // it.
    plain.Send(Message(1, BindOp(aliceDN, "alicepw")));
    // Ending the sending side tells the server that no more octets follow, so it has no reason to
    // wait for the rest of a handshake.
    plain.ShutdownSend();
    EXPECT_TRUE(plain.ReadUntilClosed(nullptr));
  }
  // A proper TLS client afterwards shows that the dropped connections did no harm to the listener.
  auto r =
      RunProcess({"ldapsearch", "-x", "-H", "ldaps://127.0.0.1:" + std::to_string(server.Port()),
                  "-D", aliceDN, "-w", "alicepw", "-b", "dc=example,dc=org", "(uid=bob)", "uid"},
                 {"LDAPTLS_CACERT=" + certs.CAFile, "LDAPTLS_REQCERT=demand", "LDAPCONF=/dev/null",
                  "LDAPRC=/dev/null"});
  EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
  EXPECT_NE(r.Stdout.find("uid: bob"), std::string::npos) << r.Stdout;
}

TEST(ClientsTLS, UntrustedCertificateIsRefusedByTheClient) {
  testsupport::TempDir dir;
  auto certs = testsupport::MakeTestCertificates(dir.Path());
  TestServer server({.CertFile = certs.CertFile, .KeyFile = certs.KeyFile});
  // The second set needs a directory of its own, or it could overwrite the files the server was
  // started with.
  testsupport::TempDir otherDir;  // a different authority
  auto stranger = testsupport::MakeTestCertificates(otherDir.Path());
  // No DN or password is given: the client has to give up during the handshake, before it sends a
  // bind.
  auto r =
      RunProcess({"ldapwhoami", "-x", "-H", "ldaps://127.0.0.1:" + std::to_string(server.Port())},
                 {"LDAPTLS_CACERT=" + stranger.CAFile, "LDAPTLS_REQCERT=demand",
                  "LDAPCONF=/dev/null", "LDAPRC=/dev/null"});
  EXPECT_NE(r.ExitCode, 0);
  // libldap reports a failed certificate check as a server it cannot contact, so this text is what
  // tells it from a refused bind.
  EXPECT_NE(r.Stderr.find("Can't contact LDAP server"), std::string::npos) << r.Stderr;
}

// StartTLS then bind, whoami; and a second StartTLS over TLS. Prints one line per
// answer: the StartTLS codes, the bind code, the Who am I? value.
const char* const startTLSScript = R"(
import socket, ssl, sys
port = int(sys.argv[1])
def tlv(t, c): return bytes([t, len(c)]) + c
def msg(i, op): return tlv(0x30, tlv(0x02, bytes([i])) + op)
starttls = lambda i: msg(i, tlv(0x77, tlv(0x80, b'1.3.6.1.4.1.1466.20037')))
whoami = lambda i: msg(i, tlv(0x77, tlv(0x80, b'1.3.6.1.4.1.4203.1.11.3')))
bind = lambda i, dn, pw: msg(i, tlv(0x60, tlv(0x02, b'\x03') + tlv(0x04, dn.encode()) + tlv(0x80, pw.encode())))
def exactly(s, n):
    out = b''
    while len(out) < n: out += s.recv(n - len(out))
    return out
def read(s):
    head = exactly(s, 2)
    return head + exactly(s, head[1])
s = socket.create_connection(('127.0.0.1', port))
if len(sys.argv) > 4:  # LDAPS: StartTLS is refused and the session goes on
    ctx = ssl.create_default_context(cafile=sys.argv[3]); ctx.check_hostname = False
    t = ctx.wrap_socket(s)
    t.sendall(starttls(2)); print('starttls', read(t)[9])
    t.sendall(bind(3, sys.argv[2], 'alicepw')); print('bind', read(t)[9])
    sys.exit(0)
s.sendall(bind(1, sys.argv[2], 'alicepw')); print('bind', read(s)[9])
s.sendall(starttls(2)); print('starttls', read(s)[9])
ctx = ssl.create_default_context(cafile=sys.argv[3]); ctx.check_hostname = False
t = ctx.wrap_socket(s)
print('version', t.version())
t.sendall(whoami(3)); print('whoami', read(t)[16:])
t.sendall(starttls(4)); print('starttls', read(t)[9])
t.sendall(bind(5, sys.argv[2], 'alicepw')); print('bind', read(t)[9])
t.sendall(whoami(6)); print('whoami', read(t)[16:].decode())
)";

// The script reads answers by fixed offsets: octet 9 is the result code and octet 16 the start of
// the Who am I? value. That holds while message IDs and lengths take one octet each and the
// matched DN and message are empty. Its tlv() writes a single length octet, so each element it
// builds must stay below 128 octets.
TEST(ClientsStartTLS, PlainConnectionTurnsToTLSAndIsAnonymousAgain) {
  testsupport::TempDir dir;
  auto certs = testsupport::MakeTestCertificates(dir.Path());
  TestServer server({.CertFile = certs.CertFile, .KeyFile = certs.KeyFile, .StartTLS = true});
  const std::string port = std::to_string(server.Port());
  // With -c the script sees the port, the DN and the authority's file as arguments 1 to 3. A
  // fourth one would select its LDAPS branch.
  auto r = RunProcess({"/usr/bin/python3", "-c", startTLSScript, port, aliceDN, certs.CAFile}, {});
  EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
  // The empty whoami after the handshake is the point of the test: the bind made in the clear does
  // not carry over into TLS. The second StartTLS gets 1, operations error, and the connection
  // still takes a bind and answers with the new identity.
  EXPECT_EQ(r.Stdout,
            "bind 0\nstarttls 0\nversion TLSv1.3\nwhoami b''\nstarttls 1\nbind 0\nwhoami dn:" +
                aliceDN + "\n");

  // A real client that insists on StartTLS (-ZZ).
  auto who = RunProcess(
      {"ldapwhoami", "-ZZ", "-x", "-H", "ldap://127.0.0.1:" + port, "-D", aliceDN, "-w", "alicepw"},
      {"LDAPTLS_CACERT=" + certs.CAFile, "LDAPTLS_REQCERT=demand", "LDAPCONF=/dev/null",
       "LDAPRC=/dev/null"});
  // With -ZZ the client stops if StartTLS does not succeed, so exit code 0 means that the bind
  // went over TLS.
  EXPECT_EQ(who.ExitCode, 0) << who.Stderr;
  EXPECT_EQ(who.Stdout, "dn:" + aliceDN + "\n");
}

// RFC 4511 4.14.1: over TLS already, StartTLS is an operations error, not an
// unknown request, and the connection stays.
TEST(ClientsStartTLS, RefusedOnTheTLSPortWithTheConnectionKept) {
  testsupport::TempDir dir;
  auto certs = testsupport::MakeTestCertificates(dir.Path());
  TestServer server({.CertFile = certs.CertFile, .KeyFile = certs.KeyFile});
  // The extra argument "ldaps" makes the script start TLS right after connecting and send its
  // StartTLS inside it.
  auto r = RunProcess(
      {"/usr/bin/python3", "-c", startTLSScript, std::to_string(server.Port()), aliceDN, certs.CAFile, "ldaps"}, {});
  EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
  // The bind after the refusal shows that the connection was kept.
  EXPECT_EQ(r.Stdout, "starttls 1\nbind 0\n");
}

TEST(ClientsStartTLS, AHandshakeThatNeverComesIsCutOff) {
  testsupport::TempDir dir;
  auto certs = testsupport::MakeTestCertificates(dir.Path());
  TestServer::Options options{.CertFile = certs.CertFile, .KeyFile = certs.KeyFile, .StartTLS = true};
  // Short enough to keep the test quick; the client below never starts its handshake, so this
  // limit is what ends the connection.
  options.Limits.HandshakeTimeout = std::chrono::milliseconds(300);
  TestServer server(options);
  RawClient client(server.Port(), 5);
  // Application tag 23 is an extended request, and its context element 0 holds the name, here the
  // OID of StartTLS.
  client.Send(Message(2, App(23, {Context(0, "1.3.6.1.4.1.1466.20037")})));
  auto response = client.ReadMessage();
  ASSERT_TRUE(response);
  // The server agrees to StartTLS first: message 2, extended response (24), code 0. From then on
  // it waits for the handshake.
  EXPECT_EQ(Summary(**response), (Reply{2, 24, 0, ""}));
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(client.ReadUntilClosed(nullptr)) << "closed by the server, not by the read timing out";
  // Four seconds leave ample room above the 300 ms on a slow machine and still lie below the limit
  // of 5 given to the client.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
}

TEST(ClientsStartTLS, RefusedWhenNotOfferedOrWithRequestsBehindIt) {
  testsupport::TempDir dir;
  auto certs = testsupport::MakeTestCertificates(dir.Path());
  auto startTLS = Message(2, App(23, {Context(0, "1.3.6.1.4.1.1466.20037")}));
  struct Case {
    const char* name;
    bool offered;
    uint64_t code;
  };
  // Without StartTLS on offer the request is refused with 2, protocol error. When it is on offer
  // but another request already follows, the answer is 1, operations error.
  for (const Case& c : {Case{"not offered", false, 2}, Case{"a bind right behind it", true, 1}}) {
    SCOPED_TRACE(c.name);
    TestServer::Options options;
    if (c.offered)
      options = {.CertFile = certs.CertFile, .KeyFile = certs.KeyFile, .StartTLS = true};
    TestServer server(options);
    RawClient client(server.Port());
    // Both messages go out in one call, so that the bind is there before the client has seen any
    // answer to StartTLS.
    client.Send(startTLS + Message(3, BindOp(aliceDN, "alicepw")));
    client.ShutdownSend();
    std::vector<ber::PacketPtr> replies;
    EXPECT_TRUE(client.ReadUntilClosed(&replies));
    std::vector<Reply> got;
    for (const auto& p : replies) got.push_back(Summary(*p));
    // The comparison covers number and order of the replies: the refusal of message 2 first, then
    // a successful bind response (tag 1) to message 3. Both can be decoded as plain LDAP, so no
    // TLS began in between.
    EXPECT_EQ(got, (std::vector<Reply>{{2, 24, c.code, ""}, {3, 1, 0, ""}}))
        << "still in the clear";
  }
}

}  // namespace
}  // namespace servertest
