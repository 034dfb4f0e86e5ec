// The built binary's life as a service: stopping on SIGTERM and SIGINT,
// reloading on SIGHUP, the service manager's notifications, the log format
// chosen from where standard error leads, and /healthz.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "service/config_backend/password.h"
#include "tests/integration/veyrun_process.h"
#include "tests/server/raw_client.h"
#include "tests/server/server_test_util.h"
#include "tests/support/port.h"
#include "tests/support/password_digest.h"

namespace veyrun::integration {
namespace {

using namespace std::chrono_literals;
using servertest::BindOp;
using servertest::Message;
using servertest::RawClient;
using servertest::SearchOp;
using servertest::SearchParams;
using servertest::Summary;

// The password is the name followed by "pw", a rule that bind() relies on. The text ends inside
// this user's table, so a line appended to it, such as "Disabled = true\n", becomes a key of this
// user.
std::string user(const std::string& name, int id, const std::string& sshKey = "") {
  std::string text = fmt::format(
      "[[Users]]\nName = \"{}\"\nUnixID = {}\nPrimaryGroup = 5501\nPassSHA256 = \"{}\"\n", name, id,
      testsupport::PassSHA256Of(name + "pw"));
  if (!sshKey.empty()) text += fmt::format("SSHKeys = [\"{}\"]\n", sshKey);
  return text;
}

// extra comes before everything else and so has to consist of whole tables, such as [API]. The
// users come last, after the group staff that user() refers to as 5501.
std::string plainConfig(uint16_t port, const std::string& users, const std::string& extra = "") {
  return fmt::format(
      "{}[Frontend]\nTLS = false\nListen = \"127.0.0.1:{}\"\n[Backend]\nBaseDN = \"dc=example,dc=com\"\n"
      "[[Groups]]\nName = \"staff\"\nUnixID = 5501\n{}",
      extra, port, users);
}

std::string dnOf(const std::string& name) { return "cn=" + name + ",ou=staff,dc=example,dc=com"; }

// Returns the LDAP result code of a simple bind, or 999 when no reply came, a value no caller
// expects. The caller chooses the message ID and counts it up on a connection that is used again.
uint64_t bind(RawClient& client, uint64_t id, const std::string& name) {
  client.Send(Message(id, BindOp(dnOf(name), name + "pw")));
  auto reply = client.ReadMessage();
  if (!reply) return 999;
  return Summary(**reply).Code;
}

// A Unix datagram socket standing in for the service manager (abstract name).
class notifySocket {
 public:
  // The leading @ is how NOTIFY_SOCKET spells an abstract address; in the socket address itself
  // that byte is NUL. Such a name leaves no file behind, and the process ID keeps tests running
  // side by side apart.
  notifySocket() : name_("@veyrun-lifecycle-" + std::to_string(::getpid())) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The first byte of sun_path stays zero from the initialisation and the text after the @
    // follows it. The length given to bind counts that zero byte in place of the @:
    // "@veyrun-lifecycle-42" has 20 characters, so 1 + 19 bytes are used. Passing the size of the
    // whole structure would make the trailing zeros part of the name, and the server's messages
    // would go to a different address.
    std::memcpy(addr.sun_path + 1, name_.data() + 1, name_.size() - 1);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr),
           static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size()));
    // Bounds the wait in Next(), so a notification that never arrives gives "(nothing)" and a
    // failed comparison instead of a hung test.
    timeval tv{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~notifySocket() { ::close(fd_); }
  const std::string& Name() const { return name_; }
  // One call takes one datagram, in the order they were sent. A test therefore has to read each
  // notification, even one it doesn't care about, or the next call returns the older message.
  std::string Next() {
    char buf[256];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n < 0 ? "(nothing)" : std::string(buf, static_cast<size_t>(n));
  }

 private:
  std::string name_;
  int fd_ = -1;
};

size_t count(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

TEST(Lifecycle, SigtermLetsTheSearchInProgressFinish) {
  testsupport::TempDir dir;
  const uint16_t port = testsupport::FreePort();
  // Far more than the socket buffers hold, so the reply is still being written
  // while the client does not read.
  constexpr int users = 3000;
  // About 4 kB per user, so the whole reply comes to roughly 12 MB for 3000 users.
  const std::string key = "ssh-ed25519 " + std::string(4000, 'A');
  std::string text;
  for (int i = 0; i < users; ++i) text += user("u" + std::to_string(i), 10000 + i, key);
  RunningVeyrun v(dir, plainConfig(port, text));
  ASSERT_TRUE(v.WaitListening()) << v.Process().Stderr();
  ASSERT_TRUE(testsupport::WaitForPort(port, 20s));

  RawClient idle(port, 30);
  ASSERT_EQ(bind(idle, 1, "u1"), 0u);
  RawClient busy(port, 30);
  ASSERT_EQ(bind(busy, 1, "u0"), 0u);
  busy.Send(Message(2, SearchOp(SearchParams("dc=example,dc=com", 2, 0, 0, false,
                                             "(objectClass=posixAccount)"))));
  // Reading one entry proves that the search is running before the signal is sent. Without it the
  // SIGTERM could overtake the request, and the test would no longer cover a search in progress.
  auto first = busy.ReadMessage();
  ASSERT_TRUE(first);
  ASSERT_EQ(Summary(**first).Tag, ldap::ApplicationSearchResultEntry);

  ASSERT_EQ(::kill(v.Process().Pid(), SIGTERM), 0);
  ASSERT_TRUE(v.Process().WaitForOutput("SIGTERM: stopping", 10s)) << v.Process().Stderr();
  std::vector<ber::PacketPtr> idleReplies;
  // Checked while the busy connection still has most of its reply unread, so the idle one can't
  // have been waiting for that search to end.
  EXPECT_TRUE(idle.ReadUntilClosed(&idleReplies)) << "an idle connection is closed at once";
  EXPECT_TRUE(idleReplies.empty());
  std::this_thread::sleep_for(300ms);  // the stop waits for the reader

  std::vector<ber::PacketPtr> rest;
  EXPECT_TRUE(busy.ReadUntilClosed(&rest));
  // One entry was read above, so 2999 entries and the done message are left, which makes 3000
  // again.
  ASSERT_EQ(rest.size(), static_cast<size_t>(users)) << "every entry and the done message\n" << v.Process().Stderr();
  EXPECT_EQ(Summary(*rest.back()), (servertest::Reply{2, ldap::ApplicationSearchResultDone, 0, ""}));

  EXPECT_EQ(v.Process().Wait(15s), 0);
  const std::string err = v.Process().Stderr();
  // The exact count catches an additional notice as well as a missing one; a new line at this
  // level has to be added here.
  EXPECT_EQ(count(err, " NOTI "), 4u) << "backend, listening, stopping, exit: " << err;
  EXPECT_TRUE(std::regex_search(err, std::regex(" NOTI [0-9a-f]+ AP exit\n$"))) << err;
  EXPECT_EQ(count(err, " CRIT "), 0u) << err;
}

TEST(Lifecycle, SigintStopsAnIdleServer) {
  testsupport::TempDir dir;
  const uint16_t port = testsupport::FreePort();
  RunningVeyrun v(dir, plainConfig(port, user("alice", 5001)));
  // The signal must not be sent before the server is up: until a handler is installed, the default
  // action of SIGINT ends the process, and the exit code would not be 0.
  ASSERT_TRUE(v.WaitListening());
  ASSERT_TRUE(testsupport::WaitForPort(port, 20s));
  ASSERT_EQ(::kill(v.Process().Pid(), SIGINT), 0);
  EXPECT_EQ(v.Process().Wait(15s), 0);
  const std::string err = v.Process().Stderr();
  EXPECT_EQ(count(err, "SIGINT: stopping"), 1u) << err;
  EXPECT_TRUE(err.ends_with(" AP exit\n")) << err;
}

TEST(Lifecycle, SighupReloadsAndTellsTheServiceManager) {
  testsupport::TempDir dir;
  // Bound before the server starts, because the first notification is sent during start-up and
  // needs a socket to arrive at.
  notifySocket manager;
  const uint16_t port = testsupport::FreePort();
  RunningVeyrun v(dir, plainConfig(port, user("alice", 5001)), "veyrun.toml", {"NOTIFY_SOCKET=" + manager.Name()});
  // Stands in for WaitListening: the connection below is opened only after the server has reported
  // itself ready.
  EXPECT_EQ(manager.Next(), "READY=1");
  RawClient open(port);
  ASSERT_EQ(bind(open, 1, "alice"), 0u);

  // Bob replaces alice; the open connection sees him at once.
  dir.Write("veyrun.toml", plainConfig(port, user("bob", 5002)));
  ASSERT_EQ(::kill(v.Process().Pid(), SIGHUP), 0);
  // Both assignments have to arrive in a single datagram, since regex_match must cover the whole
  // message. systemd uses the monotonic time to tell which reload a notification belongs to.
  EXPECT_TRUE(std::regex_match(manager.Next(), std::regex("RELOADING=1\nMONOTONIC_USEC=[0-9]+")));
  EXPECT_EQ(manager.Next(), "READY=1");
  ASSERT_TRUE(v.Process().WaitForOutput("Configuration reloaded", 10s)) << v.Process().Stderr();
  EXPECT_EQ(bind(open, 2, "bob"), 0u) << "the open connection sees the new users";
  // alice is no longer in the file, and the answer is the one a wrong password gets.
  EXPECT_EQ(bind(open, 3, "alice"), ldap::LDAPResultInvalidCredentials);

  // A broken file is refused and bob stays; so is one every user may read.
  dir.Write("veyrun.toml", "Debug = \"yes\"\n");
  ASSERT_EQ(::kill(v.Process().Pid(), SIGHUP), 0);
  EXPECT_NE(manager.Next(), "(nothing)");
  // A failed reload also has to end with READY=1; otherwise the service manager would go on
  // regarding the service as reloading.
  EXPECT_EQ(manager.Next(), "READY=1");
  ASSERT_TRUE(v.Process().WaitForOutput("expected a boolean", 10s)) << v.Process().Stderr();
  EXPECT_TRUE(std::regex_search(v.Process().Stderr(),
                                std::regex(" ERRO [0-9a-f]+ Configuration reload failed, keeping the running one: .*expected a boolean")))
      << v.Process().Stderr();
  EXPECT_EQ(bind(open, 4, "bob"), 0u);

  // This configuration is valid apart from its permissions, so only the read bit for others can be
  // the reason for the refusal. Carol failing to bind below shows that nothing of the file was
  // taken over.
  const std::string path = dir.Write("veyrun.toml", plainConfig(port, user("carol", 5003)));
  // Has to happen between the write and the signal, as the server looks at the file when it
  // reloads.
  std::filesystem::permissions(path, std::filesystem::perms::others_read, std::filesystem::perm_options::add);
  ASSERT_EQ(::kill(v.Process().Pid(), SIGHUP), 0);
  EXPECT_NE(manager.Next(), "(nothing)");
  EXPECT_EQ(manager.Next(), "READY=1");
  ASSERT_TRUE(v.Process().WaitForOutput("readable by every user", 10s)) << v.Process().Stderr();
  EXPECT_EQ(bind(open, 5, "bob"), 0u);
  EXPECT_EQ(bind(open, 6, "carol"), ldap::LDAPResultInvalidCredentials);

  ASSERT_EQ(::kill(v.Process().Pid(), SIGTERM), 0);
  EXPECT_EQ(manager.Next(), "STOPPING=1");
  EXPECT_EQ(v.Process().Wait(15s), 0);
}

// A reload says what is likely wrong in the new file, as a start would.
TEST(Lifecycle, ReloadWarnsAboutTheNewFile) {
  testsupport::TempDir dir;
  const uint16_t port = testsupport::FreePort();
  RunningVeyrun v(dir, plainConfig(port, user("alice", 5001)));
  ASSERT_TRUE(v.WaitListening()) << v.Process().Stderr();
  // The misspelt key lands in alice's table, the first [[Users]] entry, hence #1 in the message.
  // An unknown key only warns: the reload must still complete.
  dir.Write("veyrun.toml", plainConfig(port, user("alice", 5001) + "Disabeld = true\n"));
  ASSERT_EQ(::kill(v.Process().Pid(), SIGHUP), 0);
  ASSERT_TRUE(v.Process().WaitForOutput("Configuration reloaded", 10s)) << v.Process().Stderr();
  EXPECT_NE(v.Process().Stderr().find("unknown key Disabeld in [[Users]] #1; did you mean Disabled?"),
            std::string::npos)
      << v.Process().Stderr();
}

// Sends SIGHUP and returns the reload's outcome line ("Configuration reloaded"
// or "... reload refused ...").
std::string reload(RunningVeyrun& v) {
  // The child's output accumulates, so outcomes of earlier reloads are still in it. Counting them
  // before the signal lets the loop below recognise a new one. The marker is the common start of
  // "reloaded", "reload refused" and "reload failed".
  const size_t before = count(v.Process().Stderr(), "Configuration reload");
  // Failures come back as text in parentheses because fatal assertions need a void function. The
  // caller's comparison then fails and shows the text.
  if (::kill(v.Process().Pid(), SIGHUP) != 0) return "(no signal)";
  for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
    const std::string err = v.Process().Stderr();
    if (count(err, "Configuration reload") > before) {
      // The last match is the outcome of this reload. The line is returned from the marker up to
      // its newline, without the time and level in front of it.
      const size_t at = err.rfind("Configuration reload");
      return err.substr(at, err.find('\n', at) - at);
    }
    std::this_thread::sleep_for(20ms);
  }
  return "(no outcome)";
}

// A search for dave's entry: its code and the entries found.
std::pair<uint64_t, size_t> searchDave(RawClient& client, uint64_t id) {
  client.Send(Message(id, SearchOp(SearchParams("dc=example,dc=com", 2, 0, 0, false, "(uid=dave)"))));
  // Counts entries until another kind of message arrives, normally the done message, and returns
  // that one's code. A successful search for dave gives {0, 1}, a refused one its error code with
  // 0, and a closed connection 999 with the entries seen so far.
  for (size_t entries = 0;;) {
    auto reply = client.ReadMessage();
    if (!reply) return {999, entries};
    const servertest::Reply r = Summary(**reply);
    if (r.Tag != ldap::ApplicationSearchResultEntry) return {r.Code, entries};
    ++entries;
  }
}

// RFC 4532 Who am I?: the authorization identity, "" when anonymous.
std::string whoAmI(RawClient& client, uint64_t id) {
  using servertest::App;
  using servertest::Context;
  client.Send(Message(id, App(ldap::ApplicationExtendedRequest, {Context(0, "1.3.6.1.4.1.4203.1.11.3")})));
  auto reply = client.ReadMessage();
  if (!reply) return "(no answer)";
  // The children of an LDAP message are the message ID and then the operation, so index 1 is the
  // extended response.
  const ber::Packet& op = *(*reply)->Children.at(1);
  // Context tag 11 is the response value. An answer without it gives "", the same as an empty
  // identity, while a lost connection gives "(no answer)" and can't pass for anonymous.
  for (const auto& child : op.Children)
    if (child->Tag == 11) return std::string(child->Data.begin(), child->Data.end());
  return "";
}

TEST(Reload, RefusesWhatWouldLockUsersOutAndKeepsServing) {
  testsupport::TempDir dir;
  const uint16_t port = testsupport::FreePort();
  const std::string users = user("alice", 5001) + user("bob", 5002);
  const std::string running = plainConfig(port, users);
  RunningVeyrun v(dir, running);
  ASSERT_TRUE(v.WaitListening()) << v.Process().Stderr();
  // This session stays open through all the refused reloads, to show that none of them touches
  // users who are already bound.
  RawClient bound(port);
  ASSERT_EQ(bind(bound, 1, "alice"), 0u);

  const std::string head = fmt::format("[Frontend]\nTLS = false\nListen = \"127.0.0.1:{}\"\n", port);
  // Well-formed TOML with both users but no groups, so it has to be refused for what it says and
  // not for its syntax.
  const std::string usersFirst = head + "[Backend]\nBaseDN = \"dc=example,dc=com\"\n" + users;
  std::string noPassword = plainConfig(port, users);
  // Removes the first PassSHA256 line, which is alice's because she is listed first. The length
  // runs from the key up to and including the newline: 13 characters of key and equals sign, 66 of
  // quoted digest and the newline make 80.
  noPassword.erase(noPassword.find("PassSHA256"), noPassword.find('\n', noPassword.find("PassSHA256")) + 1 -
                                                    noPassword.find("PassSHA256"));
  // The second case keeps 17 of the 19 characters of bob's "PrimaryGroup = 5501", leaving
  // "PrimaryGroup = 55", which still parses as a number. In the BaseDN case 17 is the length of
  // "dc=example,dc=com"; the offset found in running fits because both strings are built from the
  // same arguments.
  const struct {
    const char* name;
    std::string text;
    const char* refusal;
  } cases[] = {
      {"empty", "", "it has no users, where 2 are served now"},
      {"cut inside a line", running.substr(0, running.rfind("PrimaryGroup = 5501") + 17), "the file looks cut off"},
      {"cut before the groups", usersFirst, "2 users who can log in now would have a PrimaryGroup that no group has: alice (5501), bob (5501)"},
      {"BaseDN emptied", plainConfig(port, users).replace(running.find("dc=example,dc=com"), 17, ""),
       "[Backend] BaseDN is empty"},
      {"alice's password gone", noPassword, "1 users who can log in now would have no valid PassSHA256 or PassHash: alice"},
      {"a restart-only setting", plainConfig(port, users, "[API]\nEnabled = true\nListen = \"127.0.0.1:1\"\n"),
       "[API] Enabled, [API] Listen change only with a restart: restart to apply them"},
  };
  // ID 1 was used for the bind above, and each search on that connection takes the next one.
  uint64_t id = 2;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dir.Write("veyrun.toml", c.text);
    const std::string outcome = reload(v);
    EXPECT_TRUE(outcome.starts_with("Configuration reload refused, keeping the running one: ")) << outcome;
    EXPECT_NE(outcome.find(c.refusal), std::string::npos) << outcome;
    // A new connection shows that bob can still log in with the old configuration, while the
    // search below covers a session bound earlier.
    RawClient fresh(port);
    EXPECT_EQ(bind(fresh, 1, "bob"), 0u);
    // There is no dave in this configuration, so the search finds no entry. Only the code is
    // checked: an anonymous session would be refused instead.
    EXPECT_EQ(searchDave(bound, id++).first, 0u) << "alice's session holds";
  }
  EXPECT_EQ(count(v.Process().Stderr(), " ERRO "), std::size(cases)) << "one ERROR a reload: " << v.Process().Stderr();
  // The original text must load again, which shows that earlier refusals don't block a later good
  // file.
  dir.Write("veyrun.toml", running);
  EXPECT_EQ(reload(v), "Configuration reloaded: 2 users, 1 groups");
}

TEST(Reload, SessionsFollowTheirCredentials) {
  testsupport::TempDir dir;
  const uint16_t port = testsupport::FreePort();
  RunningVeyrun v(dir, plainConfig(port, user("alice", 5001) + user("bob", 5002) + user("carol", 5003) +
                                             user("dave", 5004)));
  ASSERT_TRUE(v.WaitListening()) << v.Process().Stderr();
  const char* names[] = {"alice", "bob", "carol", "dave"};
  std::vector<std::unique_ptr<RawClient>> clients;
  for (const char* name : names) {
    clients.push_back(std::make_unique<RawClient>(port));
    ASSERT_EQ(bind(*clients.back(), 1, name), 0u) << name;
    // The state to compare with: before the reload each of the four sessions finds dave's entry,
    // so a refusal afterwards comes from the reload.
    ASSERT_EQ(searchDave(*clients.back(), 2), (std::pair<uint64_t, size_t>{0, 1})) << name;
  }

  // alice removed, bob disabled, carol with another password, dave as he was.
  std::string carol = user("carol", 5003);
  // A digest is 64 hexadecimal characters. Only the password changes, so carol still exists and is
  // enabled, yet her session rests on a password that is no longer valid.
  carol.replace(carol.find(testsupport::PassSHA256Of("carolpw")), 64, testsupport::PassSHA256Of("new"));
  // "Disabled = true" has to follow bob's text directly, because it belongs to the table that is
  // open at that point. Placed after carol's text it would disable her.
  dir.Write("veyrun.toml", plainConfig(port, user("bob", 5002) + "Disabled = true\n" + carol + user("dave", 5004)));
  // The disabled bob is still counted, hence 3 users.
  ASSERT_EQ(reload(v), "Configuration reloaded: 3 users, 1 groups") << v.Process().Stderr();

  for (size_t i = 0; i < std::size(names); ++i) {
    SCOPED_TRACE(names[i]);
    const bool kept = i == 3;
    using found = std::pair<uint64_t, size_t>;
    // dave's session keeps working and finds one entry. The others are anonymous now, and an
    // anonymous search is refused with insufficientAccessRights and no entries.
    const found expected = kept ? found{0, 1} : found{ldap::LDAPResultInsufficientAccessRights, 0};
    EXPECT_EQ(searchDave(*clients[i], 3), expected);
    EXPECT_EQ(whoAmI(*clients[i], 4), kept ? "dn:" + dnOf("dave") : "");
  }
  // The lines reach the test's pipe after the answers do.
  for (const char* gone : {"alice", "bob", "carol"})
    EXPECT_TRUE(v.Process().WaitForOutput(fmt::format("Session of {} from", dnOf(gone)), std::chrono::seconds(10)));
  const std::string err = v.Process().Stderr();
  for (const char* gone : {"alice", "bob", "carol"})
    EXPECT_TRUE(std::regex_search(err, std::regex(fmt::format(" NOTI [0-9a-f]+ Session of {} from 127\\.0\\.0\\.1:[0-9]+ "
                                                              "is anonymous again",
                                                              dnOf(gone)))))
        << err;
  // Anonymous, not closed: the connection binds again.
  EXPECT_EQ(bind(*clients[0], 5, "dave"), 0u);
  // On the connection that belonged to alice: after the new bind it has dave's rights and nothing
  // left over from the reset.
  EXPECT_EQ(searchDave(*clients[0], 6), (std::pair<uint64_t, size_t>{0, 1}));
}

TEST(LogFormat, FollowsWhereStandardErrorLeads) {
  const std::string binary = VeyrunBinary();
  // A configuration that can't be opened makes the program log one critical line and exit with 1,
  // so the format can be checked without running a server.
  const std::string missing = "/nonexistent/veyrun.toml";
  // JOURNAL_STREAM holds a device and inode number. The journal case takes them from the shell's
  // own standard error, which exec hands on to the program, so they match and each line gets the
  // syslog priority <2>. The pair 1:1 matches nothing, as when a service's output was redirected,
  // and the plain format is used. script runs the command on a pseudo-terminal, where the line
  // starts with a colour sequence.
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::string start;  // how the CRITICAL line starts, as a regular expression
    bool colour;
  } cases[] = {
      {"pipe", {binary, "-c", missing}, "", false},
      {"journal", {"sh", "-c", "JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2) exec \"$0\" -c \"$1\"", binary, missing},
       "<2>", false},
      {"journal variable inherited, output redirected", {"sh", "-c", "JOURNAL_STREAM=1:1 exec \"$0\" -c \"$1\"", binary, missing},
       "", false},
      {"terminal", {"script", "-qec", binary + " -c " + missing, "/dev/null"}, "\x1b\\[35m", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = testsupport::RunProcess(c.argv, NoCredentials(), 30s);
    EXPECT_EQ(r.ExitCode, 1);
    const std::string out = r.Stderr + r.Stdout;  // script puts the terminal's output on stdout
    // The anchor makes the prefix the very first output, so with an empty start the time must come
    // first. The three \x escapes are the UTF-8 bytes of the triangle in the log line.
    EXPECT_TRUE(std::regex_search(
        out, std::regex("^" + c.start + R"(\d\d:\d\d:\d\d\.\d{6} run \xe2\x96\xb6 CRIT 001)")))
        << out;
    // An escape byte anywhere in the output counts as colour, so the three other cases must
    // contain none at all.
    EXPECT_EQ(out.find('\x1b') != std::string::npos, c.colour) << out;
  }
}

// Status of one GET on the web API, through python3 (as the start-up tests do).
int httpStatus(uint16_t port, const std::string& path, const std::string& token = "") {
  auto r = testsupport::RunProcess(
      {"/usr/bin/python3", "-c",
       "import sys, urllib.request, urllib.error\n"
       "req = urllib.request.Request(sys.argv[1])\n"
       "if sys.argv[2]: req.add_header('Authorization', 'Bearer ' + sys.argv[2])\n"
       "try:\n  r = urllib.request.urlopen(req, timeout=10); print(r.status, r.read().decode(), end='')\n"
       "except urllib.error.HTTPError as e: print(e.code, end='')\n",
       "http://127.0.0.1:" + std::to_string(port) + path, token},
      {}, 30s);
  // The script handles HTTP error codes itself, so a non-zero exit means there was no HTTP answer,
  // for example a refused connection or a timeout.
  if (r.ExitCode != 0) return -1;
  // A 200 from /healthz counts only with the body "ok\n"; with another body the result is -200,
  // which no test expects. Otherwise the first three characters are the status, as in "200 ok\n"
  // or "401".
  if (r.Stdout.starts_with("200") && r.Stdout != "200 ok\n" && path == "/healthz") return -200;
  return std::stoi(r.Stdout.substr(0, 3));
}

TEST(Health, BehindTheTokenUnlessOpen) {
  testsupport::TempDir dir;
  // Each round starts its own server on new ports and differs only in HealthCheckOpen; the server
  // object goes away at the end of the round.
  for (bool open : {false, true}) {
    SCOPED_TRACE(open);
    const uint16_t apiPort = testsupport::FreePort();
    const std::string api = fmt::format("[API]\nEnabled = true\nListen = \"127.0.0.1:{}\"\nSecretToken = \"tok\"\n{}",
                                        apiPort, open ? "HealthCheckOpen = true\n" : "");
    RunningVeyrun v(dir, plainConfig(testsupport::FreePort(), user("alice", 5001), api));
    ASSERT_TRUE(v.WaitListening()) << v.Process().Stderr();
    // The API listens on a port of its own, so it is waited for separately from the LDAP listener.
    ASSERT_TRUE(testsupport::WaitForPort(apiPort, 10s));
    EXPECT_EQ(httpStatus(apiPort, "/healthz", "tok"), 200);
    EXPECT_EQ(httpStatus(apiPort, "/healthz"), open ? 200 : 401);
    // Expected in both rounds: HealthCheckOpen frees /healthz from the token and nothing else.
    EXPECT_EQ(httpStatus(apiPort, "/debug/vars"), 401);
  }
}

}  // namespace
}  // namespace veyrun::integration
