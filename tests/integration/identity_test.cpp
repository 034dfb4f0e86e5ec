// What web and mail applications ask of the directory, sent as they send it
// (ldapsearch and ldapcompare standing in for them): person object classes,
// mail lookups, membership from both sides, nested groups, disabled and
// service accounts, and the operational attributes applications key users on.
#include <gtest/gtest.h>

#include <signal.h>
#include <utime.h>

#include <fmt/format.h>

#include "tests/integration/veyrun_process.h"
#include "tests/support/password_digest.h"
#include "tests/support/port.h"

namespace veyrun::integration {
namespace {

using namespace std::chrono_literals;

// The ou part is the name of the user's primary group: alice's PrimaryGroup 5503 is admins, bob's
// 5501 is staff and lookup's 5509 is svcaccts. Changing a PrimaryGroup or a group name in
// identityConfig moves these entries, so the binds and the expected LDIF below must change with
// it.
const char* const aliceDN = "cn=alice,ou=admins,dc=example,dc=com";
const char* const bobDN = "cn=bob,ou=staff,dc=example,dc=com";
const char* const lookupDN = "cn=lookup,ou=svcaccts,dc=example,dc=com";

// alice: primary group admins, mail with an alias. bob: disabled, with a key,
// in staff, which c holds, which b holds, which a holds. x and y hold each
// other (a cycle) and y holds admins. lookup: the applications' service account.
std::string identityConfig(uint16_t port) {
  // The placeholders are filled by position: the port, then the digests of alice, bob and lookup
  // in the order their tables appear. A literal brace added to this text would have to be doubled
  // for fmt. Mail is given once as an array and once as a plain string, so both spellings are
  // exercised.
  return fmt::format(R"(
[Frontend]
TLS = false
Listen = "127.0.0.1:{}"

[Backend]
BaseDN = "dc=example,dc=com"

[[Users]]
Name = "alice"
UnixID = 5001
PrimaryGroup = 5503
PassSHA256 = "{}"
Mail = ["alice@example.com", "a.liddell@example.com"]
GivenName = "Alice"
SN = "Liddell"
DisplayName = "Alice Liddell"
LoginShell = "/bin/zsh"

[[Users]]
Name = "bob"
UnixID = 5002
PrimaryGroup = 5501
PassSHA256 = "{}"
SSHKeys = ["ssh-ed25519 AAAAbob bob@example"]
Mail = "bob@example.com"
HomeDirectory = "/srv/bob"
Disabled = true

[[Users]]
Name = "lookup"
UnixID = 5009
PrimaryGroup = 5509
PassSHA256 = "{}"
Service = true

[[Groups]]
Name = "staff"
UnixID = 5501

[[Groups]]
Name = "admins"
UnixID = 5503

[[Groups]]
Name = "svcaccts"
UnixID = 5509

[[Groups]]
Name = "a"
UnixID = 6001
MemberGroups = [6002]

[[Groups]]
Name = "b"
UnixID = 6002
MemberGroups = [6003]

[[Groups]]
Name = "c"
UnixID = 6003
MemberGroups = [5501]

[[Groups]]
Name = "x"
UnixID = 6101
MemberGroups = [6102]

[[Groups]]
Name = "y"
UnixID = 6102
MemberGroups = [6101, 5503]
)",
                     port, testsupport::PassSHA256Of("alicepw"), testsupport::PassSHA256Of("bobpw"),
                     testsupport::PassSHA256Of("lookuppw"));
}

// The configuration written with a fixed modification time, served until the object goes away.
class IdentityDirectory {
 public:
  // Fixed so that the timestamps in the expected LDIF can be written as literals: this value must
  // come back as 20260314150926Z.
  static constexpr time_t modified = 1773500966;  // 2026-03-14 15:09:26 UTC

  // The file is written and its time set before the first start, so the process never loads it
  // with the time of writing. The port is picked once and kept, which lets start() bring the
  // server back under the same URI.
  IdentityDirectory() : port_(testsupport::FreePort()) {
    path_ = dir_.Write("veyrun.toml", identityConfig(port_));
    touch();
    start();
  }
  void touch(time_t when = modified) const {
    const utimbuf times{when, when};
    ::utime(path_.c_str(), &times);
  }
  void start() {
    // The old child object goes first. Assigning directly would construct the second process while
    // the first object still existed, and both are configured for the same port.
    process_.reset();
    process_ = std::make_unique<testsupport::ChildProcess>(std::vector<std::string>{VeyrunBinary(), "-c", path_},
                                                           NoCredentials());
    // Throws instead of using a fatal assertion, which would only return from start() and let the
    // test carry on without a server. The exception leaves the constructor too, and GoogleTest
    // reports it as a failure of the test.
    if (!process_->WaitForOutput("server listening on", 20s) || !testsupport::WaitForPort(port_, 20s))
      throw std::runtime_error("veyrun did not start:\n" + process_->Stderr());
  }
  testsupport::ChildProcess& Process() { return *process_; }
  std::string URI() const { return fmt::format("ldap://127.0.0.1:{}", port_); }

  // ldapsearch bound as the service account, LDIF unwrapped.
  testsupport::ProcessResult Search(std::vector<std::string> args) const {
    // -LLL drops the comments and the version line and ldif-wrap=no keeps long values on one line,
    // so the tests can compare the output as exact strings. The caller's filter and attributes are
    // appended last because ldapsearch takes them after its options.
    std::vector<std::string> argv = {"ldapsearch", "-x",     "-LLL",   "-o", "ldif-wrap=no",       "-H",
                                     URI(),        "-D",     lookupDN, "-w", "lookuppw",           "-b",
                                     "dc=example,dc=com"};
    argv.insert(argv.end(), args.begin(), args.end());
    return testsupport::RunProcess(argv, {}, 30s);
  }

 private:
  testsupport::TempDir dir_;
  uint16_t port_;
  std::string path_;
  // Declared last and therefore destroyed first: the process object is gone before the directory
  // object that holds its configuration.
  std::unique_ptr<testsupport::ChildProcess> process_;
};

// The first line of an LDIF entry. Callers add the attribute lines and then the empty line that
// ends each entry, so an entry without attributes is this plus one more newline.
std::string dn(const char* d) { return std::string("dn: ") + d + "\n"; }
std::string groupDN(const char* name) { return fmt::format("dn: cn={},ou=groups,dc=example,dc=com\n", name); }

// Each case compares the complete output, so the order of entries and attributes is checked as
// well: sn is expected before givenName although the request names them the other way round, and
// alice's mail values keep their order in the file.
TEST(Identity, ApplicationQueries) {
  IdentityDirectory server;
  const std::string alice = dn(aliceDN), bob = dn(bobDN);
  // The attribute 1.1 asks for no attributes, which leaves only the dn lines. Group answers follow
  // MemberGroups upwards. For alice, 5503 is admins, y lists 5503, x lists 6102 (y), and y lists
  // 6101 (x) again, which must not repeat it: admins, x, y. For bob, 5501 is staff, held by c,
  // then b, then a. An empty ldif means that a successful search found nothing, except in the last
  // case, which the loop checks by other means.
  struct Case {
    const char* name;
    std::vector<std::string> args;  // filter, then attributes
    std::string ldif;
  } cases[] = {
      {"Keycloak's user search",
       {"(&(objectClass=inetOrgPerson)(objectClass=organizationalPerson)(uid=alice))", "uid", "mail", "givenName",
        "sn", "entryUUID"},
       alice + "uid: alice\nsn: Liddell\ngivenName: Alice\nmail: alice@example.com\nmail: a.liddell@example.com\n"
               "entryUUID: 9a28199f-0d3c-5d9b-8e0e-1442db0c8ff4\n\n"},
      {"Nextcloud's user search, the ID in lower case",
       {"(&(objectclass=inetOrgPerson)(uid=alice))", "entryuuid"},
       alice + "entryUUID: 9a28199f-0d3c-5d9b-8e0e-1442db0c8ff4\n\n"},
      {"a lookup by that ID", {"(entryUUID=9A28199F-0D3C-5D9B-8E0E-1442DB0C8FF4)", "1.1"}, alice + "\n"},
      {"Authelia's user search",
       {"(&(uid=alice)(objectClass=person))", "mail", "displayName"},
       alice + "displayName: Alice Liddell\nmail: alice@example.com\nmail: a.liddell@example.com\n\n"},
      {"Authelia's group search, nested and cyclic groups flattened",
       {std::string("(&(member=") + aliceDN + ")(objectClass=groupOfNames))", "1.1"},
       groupDN("admins") + "\n" + groupDN("x") + "\n" + groupDN("y") + "\n"},
      {"Postfix's address lookup, an alias in other letter case", {"(mail=A.Liddell@example.com)", "uid"},
       alice + "uid: alice\n\n"},
      {"substrings, approximate and presence tests on the new attributes",
       {"(&(mail=*liddell@*)(givenName~=ALICE)(displayName=*)(sn>=L))", "1.1"}, alice + "\n"},
      {"Gitea's admin filter on the user whose primary group it is",
       {"(memberOf=cn=admins,ou=groups,dc=example,dc=com)", "1.1"}, alice + "\n"},
      {"memberOf of three levels of nesting",
       {"(uid=bob)", "memberOf"},
       bob + "memberOf: cn=a,ou=groups,dc=example,dc=com\nmemberOf: cn=b,ou=groups,dc=example,dc=com\n"
             "memberOf: cn=c,ou=groups,dc=example,dc=com\nmemberOf: cn=staff,ou=groups,dc=example,dc=com\n\n"},
      {"memberUid of the outermost group", {"(cn=a)", "memberUid", "uniqueMember"},
       groupDN("a") + "uniqueMember: " + bobDN + "\nmemberUid: bob\n\n"},
      {"a disabled user: inactive, no key, an expired shadow account",
       {"(uid=bob)", "accountStatus", "sshPublicKey", "objectClass", "shadowExpire", "homeDirectory"},
       bob + "accountStatus: inactive\nobjectClass: posixAccount\nobjectClass: top\nobjectClass: person\n"
             "objectClass: organizationalPerson\nobjectClass: inetOrgPerson\nobjectClass: shadowAccount\n"
             "homeDirectory: /srv/bob\nshadowExpire: 1\n\n"},
      {"people and POSIX accounts leave the service account out",
       {"(|(objectClass=posixAccount)(objectClass=person))", "1.1"}, alice + "\n" + bob + "\n"},
      {"the service account's whole entry", {"(uid=lookup)"},
       dn(lookupDN) + "cn: lookup\nuid: lookup\nobjectClass: top\nobjectClass: applicationProcess\n"
                      "description: lookup via LDAP\n\n"},
      {"no group lists the service account", {"(memberUid=lookup)", "1.1"}, ""},
      {"operational attributes for +",
       {"(uid=lookup)", "+"},
       dn(lookupDN) + "entryUUID: e96df611-7365-59c6-ada0-6857de7de830\nentryDN: " + lookupDN +
           "\ncreateTimestamp: 20260314150926Z\nmodifyTimestamp: 20260314150926Z\nhasSubordinates: FALSE\n\n"},
      {"+ beside a user attribute", {"(cn=svcaccts)", "cn", "+", "hasSubordinates"},
       groupDN("svcaccts") + "cn: svcaccts\nentryUUID: 2a59739d-00b4-55cf-9f6f-f61434af6f6b\n"
                             "entryDN: cn=svcaccts,ou=groups,dc=example,dc=com\ncreateTimestamp: 20260314150926Z\n"
                             "modifyTimestamp: 20260314150926Z\nhasSubordinates: FALSE\n\n"},
      {"named alone", {"(uid=alice)", "modifyTimestamp"}, alice + "modifyTimestamp: 20260314150926Z\n\n"},
      {"* leaves them out", {"(uid=alice)", "*"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = server.Search(c.args);
    // A search without matches also exits with 0, so this separates an empty answer from a failed
    // bind or a refused search.
    EXPECT_EQ(r.ExitCode, 0) << r.Stderr << server.Process().Stderr();
    // The case is recognised by its name. If it is renamed in the table only, its output is
    // compared with the empty string and fails.
    if (std::string_view(c.name) == "* leaves them out") {
      // The positive check comes with the negative ones because an empty answer would satisfy all
      // of those. "Timestamp" covers both createTimestamp and modifyTimestamp.
      EXPECT_NE(r.Stdout.find("\nmail: alice@example.com\n"), std::string::npos) << r.Stdout;
      for (const char* op : {"entryUUID", "entryDN", "Timestamp", "hasSubordinates"})
        EXPECT_EQ(r.Stdout.find(op), std::string::npos) << op;
      continue;
    }
    EXPECT_EQ(r.Stdout, c.ldif);
  }
  const std::string err = server.Process().Stderr();
  EXPECT_NE(err.find("WARN"), std::string::npos);
  // 6101 lists 6102 and 6102 lists 6101. The server has to start and answer in spite of this, but
  // its log must name both groups.
  EXPECT_NE(err.find("Groups x, y contain themselves through MemberGroups"), std::string::npos) << err;
}

// django-auth-ldap checks a required group with a Compare on member.
TEST(Identity, CompareOnMember) {
  IdentityDirectory server;
  // y holds alice only through admins, and a holds bob only through b, c and staff, so a compare
  // has to see flattened membership. The last case compares a user's second mail value.
  struct Case {
    std::string dn, assertion;
    int exit;  // 6: compareTrue, 5: compareFalse
  } cases[] = {
      {"cn=admins,ou=groups,dc=example,dc=com", std::string("member:") + aliceDN, 6},
      {"cn=y,ou=groups,dc=example,dc=com", std::string("member:") + aliceDN, 6},
      {"cn=a,ou=groups,dc=example,dc=com", std::string("member:") + bobDN, 6},
      {"cn=staff,ou=groups,dc=example,dc=com", std::string("member:") + aliceDN, 5},
      {aliceDN, "mail:a.liddell@example.com", 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dn + " " + c.assertion);
    auto r = testsupport::RunProcess(
        {"ldapcompare", "-x", "-H", server.URI(), "-D", aliceDN, "-w", "alicepw", c.dn, c.assertion}, {}, 30s);
    // ldapcompare exits with the LDAP result code, so the false case needs exactly 5: a failed
    // bind (49) or a missing entry (32) does not pass for "not a member".
    EXPECT_EQ(r.ExitCode, c.exit) << r.Stdout << r.Stderr;
  }
}

// Applications store the ID: it must survive a restart and a reload, while
// the timestamps follow the file.
TEST(Identity, EntryUUIDStableAcrossRestartAndReload) {
  IdentityDirectory server;
  const std::vector<std::string> ask = {"(uid=alice)", "entryUUID", "modifyTimestamp"};
  const std::string before = server.Search(ask).Stdout;
  // Checked before anything is compared with it: two failed searches would both give empty output
  // and count as equal.
  ASSERT_NE(before.find("entryUUID: 9a28199f-0d3c-5d9b-8e0e-1442db0c8ff4\n"), std::string::npos) << before;

  // The file is not touched here, so modifyTimestamp must stay the same as well. A time taken from
  // the start of the process would differ.
  server.start();
  EXPECT_EQ(server.Search(ask).Stdout, before);

  // One day later with the same content: 20260314150926Z becomes 20260315150926Z while the ID
  // stays. The new time has to be set before the signal, since the reload reads it.
  server.touch(IdentityDirectory::modified + 86400);
  ASSERT_EQ(::kill(server.Process().Pid(), SIGHUP), 0);
  // Without this wait the search could still be answered from the configuration loaded before the
  // signal.
  ASSERT_TRUE(server.Process().WaitForOutput("Configuration reloaded", 10s)) << server.Process().Stderr();
  EXPECT_EQ(server.Search(ask).Stdout,
            dn(aliceDN) + "entryUUID: 9a28199f-0d3c-5d9b-8e0e-1442db0c8ff4\nmodifyTimestamp: 20260315150926Z\n\n");
}

}  // namespace
}  // namespace veyrun::integration
