/*
 * Checks the logger from its pure helpers up to its outputs: cutting function names, laying out a
 * line, mapping levels to severities and escaping control octets, then whole Logger objects
 * writing to a temporary file and to a local datagram socket. The fixture gives each test a fresh
 * Logger, because the sequence number in a line counts that logger's calls from 001 and the
 * expected texts name exact numbers. Lines reach the file through its descriptor and are read back
 * in one piece. The time zone is fixed for the whole program, so the formatted times are the same
 * on every machine.
 */
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "logging/detail/line_format.h"
#include "logging/escape.h"
#include "logging/logging.h"
#include "logging/stderr_style.h"

namespace veyrun {
namespace {

using logging::BareFunctionName;
using logging::FormatLine;

// FormatLine is given a point in time and expected to print 13:04:05 for it, which holds only if
// local time is UTC. tzset makes the C library take up the changed TZ at once.
class UtcZone : public ::testing::Environment {
 public:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};
// Initialising this constant registers the environment before main starts the tests. GoogleTest
// takes ownership of the object, so nothing here deletes it.
const auto* const utc = ::testing::AddGlobalTestEnvironment(new UtcZone);

// The inputs have the form GCC gives to __PRETTY_FUNCTION__. The name can't be found by just
// taking the last "(" or "::": parameters such as std::string hold their own scopes, template
// arguments hold spaces and commas, and a "[with F = std::function<void(int)>]" tail holds another
// pair of parentheses. Text without a parameter list comes back unchanged, and so does a bare
// "operator()".
TEST(BareFunctionName, StripsScopeReturnTypeAndParameters) {
  struct Case {
    const char* pretty;
    const char* bare;
  } cases[] = {
      {"int main()", "main"},
      {"void veyrun::doConfig(int, char**)", "doConfig"},
      {"boost::asio::awaitable<ldap::BindOutcome> veyrun::configHandler::Bind(std::string, "
       "std::string, ldap::ServerConn&)",
       "Bind"},
      {"std::vector<std::__cxx11::basic_string<char> > veyrun::configHandler::getGroupDNs(const "
       "std::vector<long int>&) const",
       "getGroupDNs"},
      {"void veyrun::run(F) [with F = std::function<void(int)>]", "run"},
      {"T* veyrun::make<T>(int) [with T = int]", "make"},
      {"veyrun::main(int, char**)::<lambda()>", "lambda"},
      {"noParens", "noParens"},
      {"operator()", "operator()"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pretty);
    EXPECT_EQ(BareFunctionName(c.pretty), c.bare);
  }
}

TEST(FormatLine, ColouredAndPlainBytes) {
  // 1970-01-01 13:04:05.000042 UTC
  const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(13 * 3600 + 4 * 60 + 5)) +
                    std::chrono::microseconds(42);
  // The colour covers the time, caller, level and number, and the reset comes before the message,
  // so the message itself is uncoloured. INFO has no opening colour but still gets the reset. The
  // octets e2 96 b6 are the UTF-8 form of the triangle between caller and level.
  struct Case {
    Level level;
    const char* coloured;
    const char* plain;
  } cases[] = {
      {Level::CRITICAL, "\x1b[35m13:04:05.000042 main \xe2\x96\xb6 CRIT 00a\x1b[0m hello",
       "13:04:05.000042 main \xe2\x96\xb6 CRIT 00a hello"},
      {Level::ERROR, "\x1b[31m13:04:05.000042 main \xe2\x96\xb6 ERRO 00a\x1b[0m hello",
       "13:04:05.000042 main \xe2\x96\xb6 ERRO 00a hello"},
      {Level::WARNING, "\x1b[33m13:04:05.000042 main \xe2\x96\xb6 WARN 00a\x1b[0m hello",
       "13:04:05.000042 main \xe2\x96\xb6 WARN 00a hello"},
      {Level::NOTICE, "\x1b[32m13:04:05.000042 main \xe2\x96\xb6 NOTI 00a\x1b[0m hello",
       "13:04:05.000042 main \xe2\x96\xb6 NOTI 00a hello"},
      {Level::INFO, "13:04:05.000042 main \xe2\x96\xb6 INFO 00a\x1b[0m hello",
       "13:04:05.000042 main \xe2\x96\xb6 INFO 00a hello"},
      {Level::DEBUG, "\x1b[36m13:04:05.000042 main \xe2\x96\xb6 DEBU 00a\x1b[0m hello",
       "13:04:05.000042 main \xe2\x96\xb6 DEBU 00a hello"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(logging::LevelName(c.level));
    // Sequence number 10 is written in hexadecimal and padded to three digits, hence 00a.
    EXPECT_EQ(FormatLine(c.level, true, when, "main", 10, "hello"), c.coloured);
    EXPECT_EQ(FormatLine(c.level, false, when, "main", 10, "hello"), c.plain);
  }
  // At least three hex digits, more when needed.
  EXPECT_EQ(FormatLine(Level::NOTICE, false, when, "f", 0xabcd, "m"),
            "13:04:05.000042 f \xe2\x96\xb6 NOTI abcd m");
}

// These are the standard syslog severities, where a lower number is more urgent. The same numbers
// appear between angle brackets in the priority prefix and in the syslog messages tested below.
TEST(SyslogSeverity, MatchesLevels) {
  EXPECT_EQ(logging::SyslogSeverity(Level::CRITICAL), 2);
  EXPECT_EQ(logging::SyslogSeverity(Level::ERROR), 3);
  EXPECT_EQ(logging::SyslogSeverity(Level::WARNING), 4);
  EXPECT_EQ(logging::SyslogSeverity(Level::NOTICE), 5);
  EXPECT_EQ(logging::SyslogSeverity(Level::INFO), 6);
  EXPECT_EQ(logging::SyslogSeverity(Level::DEBUG), 7);
}

// A logger writing into a temporary file, read back line by line.
class LoggerTest : public ::testing::Test {
 protected:
  // The logger gets only the descriptor number, while file_ stays with the fixture, which closes
  // it in TearDown. A file from tmpfile has no lasting name and disappears once closed.
  void SetUp() override {
    file_ = std::tmpfile();
    ASSERT_NE(file_, nullptr);
    logger_ = std::make_unique<Logger>(fileno(file_));
  }
  void TearDown() override { std::fclose(file_); }

  // Returns everything written so far. Rewinding moves the offset that the logger's descriptor
  // shares, and reading to the end puts it back, so later lines are still appended and a second
  // call gives the same text.
  std::string output() {
    std::string s;
    std::rewind(file_);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) s.append(buf, n);
    return s;
  }

  std::FILE* file_ = nullptr;
  std::unique_ptr<Logger> logger_;
};

TEST_F(LoggerTest, PriorityPrefixLeadsEachLine) {
  logger_->SetColor(false);
  logger_->SetPriorityPrefix(true);
  logger_->Notice("n");
  logger_->Critical("c");
  // The caller shows as TestBody because GoogleTest compiles the body of a test into a method of
  // that name. The pattern has to match the whole output, so the prefix must be the very first
  // thing on each line.
  const std::regex want(
      "<5>\\d\\d:\\d\\d:\\d\\d\\.\\d{6} TestBody \xe2\x96\xb6 NOTI 001 n\n"
      "<2>\\d\\d:\\d\\d:\\d\\d\\.\\d{6} TestBody \xe2\x96\xb6 CRIT 002 c\n");
  EXPECT_TRUE(std::regex_match(output(), want)) << output();
}

// Colour on a terminal only; the priority prefix only when JOURNAL_STREAM names
// the very file standard error is open on.
TEST(StderrStyle, FromWhereTheOutputLeads) {
  // A pipe is no terminal, yet fstat gives it a device and an inode, the pair that systemd writes
  // into JOURNAL_STREAM as "device:inode".
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  struct stat st {};
  ASSERT_EQ(::fstat(fds[1], &st), 0);
  const std::string self = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  // Only the inode differs here, which shows that a matching device alone is not enough to turn
  // the prefix on.
  const std::string other = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + 1);
  struct Case {
    const char* name;
    // No value means that the variable isn't set, which is not the same as being set to something
    // unreadable, as in the last row.
    std::optional<std::string_view> journal;
    bool prefix;
  } cases[] = {
      {"pipe", std::nullopt, false},
      {"journal", self, true},
      {"inherited from a journal, redirected since", other, false},
      {"garbage", "x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const logging::StderrStyle style = logging::DetectStderrStyle(fds[1], c.journal);
    EXPECT_FALSE(style.Color);
    EXPECT_EQ(style.PriorityPrefix, c.prefix);
  }
  ::close(fds[0]);
  ::close(fds[1]);

  // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process.
  // The follower side can be opened only after grantpt and unlockpt, and it is the side a program
  // would have as its standard error.
  const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (terminal < 0) GTEST_SKIP() << "no pseudo-terminal here";
  ASSERT_EQ(::grantpt(terminal), 0);
  ASSERT_EQ(::unlockpt(terminal), 0);
  const int follower = ::open(::ptsname(terminal), O_RDWR | O_NOCTTY);
  ASSERT_GE(follower, 0);
  EXPECT_TRUE(logging::DetectStderrStyle(follower, std::nullopt).Color);
  ::close(follower);
  ::close(terminal);
}

// A separate function, so that a line can show a caller other than TestBody.
void namedCaller(Logger& l) { l.Notice("from {}", "caller"); }

TEST(EscapeControls, ControlOctetsAsHexAndTheRestKept) {
  // The row with the zero octet needs an explicit length of 4 (a, 00, b, 7f), since a view made
  // from the bare literal would end after the a. Because a backslash is kept as it is, a line feed
  // and the literal text \x0a give the same output, so the escaping can't be undone.
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"cn=alice,dc=x", "cn=alice,dc=x"},
      {"cn=x\nFORGED 12:00:00", "cn=x\\x0aFORGED 12:00:00"},
      {"\r\t\x1b[31m", "\\x0d\\x09\\x1b[31m"},
      {std::string_view("a\0b\x7f", 4), "a\\x00b\\x7f"},
      {"caf\xc3\xa9 \\x0a", "caf\xc3\xa9 \\x0a"},  // UTF-8 and a literal backslash stay
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(logging::EscapeControls(c.in), c.out);
  }
}

TEST_F(LoggerTest, PeerValuesCannotForgeALine) {
  logger_->SetColor(false);
  // The value holds a line feed followed by the full text of a believable log line. The only line
  // feed left in the output has to be the one the logger itself adds.
  logger_->Notice("bind as {}", "cn=x\n12:00:00.000000 Bind \xe2\x96\xb6 NOTI 001 admin logged in");
  const std::string out = output();
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  EXPECT_NE(out.find("bind as cn=x\\x0a12:00:00"), std::string::npos) << out;
}

// Hidden calls use up a sequence number too, so the gaps in the output tell how many lines were
// held back: the first line shown is 003, and 006 is missing before 007.
TEST_F(LoggerTest, ThresholdAndSequenceCountingEveryCall) {
  logger_->Debug("hidden {}", 1);      // 001, below NOTICE
  logger_->Info("hidden");             // 002
  logger_->Notice("shown {}", 3);      // 003
  logger_->Warning("warn");            // 004
  logger_->SetDebug(true);
  logger_->Debug("now shown");         // 005
  logger_->SetDebug(false);
  logger_->Info("hidden again");       // 006
  namedCaller(*logger_);               // 007
  // The colour codes show that a new Logger colours its lines even when it writes to a plain file;
  // that changes only through a call such as SetColor.
  const std::regex expected(
      "\x1b\\[32m\\d\\d:\\d\\d:\\d\\d\\.\\d{6} TestBody \xe2\x96\xb6 NOTI 003\x1b\\[0m shown 3\n"
      "\x1b\\[33m\\d\\d:\\d\\d:\\d\\d\\.\\d{6} TestBody \xe2\x96\xb6 WARN 004\x1b\\[0m warn\n"
      "\x1b\\[36m\\d\\d:\\d\\d:\\d\\d\\.\\d{6} TestBody \xe2\x96\xb6 DEBU 005\x1b\\[0m now shown\n"
      "\x1b\\[32m\\d\\d:\\d\\d:\\d\\d\\.\\d{6} namedCaller \xe2\x96\xb6 NOTI 007\x1b\\[0m from caller\n");
  const std::string out = output();
  EXPECT_TRUE(std::regex_match(out, expected)) << out;
}

// A stand-in for the local syslog service: a datagram socket in a temp folder.
class FakeSyslog {
 public:
  // The process ID and the counter make the folder unique among parallel test runs and among
  // several objects in one run, so bind doesn't meet a socket file that already exists.
  FakeSyslog() {
    dir_ = std::filesystem::temp_directory_path() /
           ("veyrun-syslog-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "log").string();
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // addr starts zeroed and the last octet is never written, so the path is always terminated.
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    // GoogleTest's ASSERT macros can't be used in a constructor, so a failed bind ends the whole
    // run.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
    // Without this time limit next() would block forever when an expected message isn't sent.
    timeval tv{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~FakeSyslog() {
    ::close(fd_);
    // Closing the socket doesn't delete its file, so the folder is removed with everything in it.
    std::filesystem::remove_all(dir_);
  }
  const std::string& path() const { return path_; }
  // The next message, or "" when none arrives within a second.
  std::string next() {
    char buf[8192];
    // On a datagram socket one recv takes exactly one message, so messages are never joined or
    // split. A timeout gives -1, which turns into the empty string.
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }

 private:
  static inline int counter_ = 0;
  std::filesystem::path dir_;
  std::string path_;
  int fd_ = -1;
};

TEST_F(LoggerTest, SyslogGetsPlainLinesWithSeveritiesAndKeepsTheThreshold) {
  FakeSyslog syslog;
  logger_->Notice("before");  // 001, coloured
  // The first path doesn't exist, so success means that EnableSyslog went on to the next path in
  // the list.
  ASSERT_TRUE(logger_->EnableSyslog({"/nonexistent/socket", syslog.path()}));
  logger_->Debug("dropped");  // 002: the threshold still holds
  logger_->Critical("crit");  // 003
  logger_->Error("err");      // 004
  logger_->Warning("warn");   // 005
  logger_->Notice("note");    // 006
  logger_->SetDebug(true);
  logger_->Info("info");      // 007
  logger_->Debug("debug");    // 008

  // The messages are expected in the order they were logged. The first one read has to be 003,
  // which shows that neither the line logged before syslog was enabled nor the one below the
  // threshold was sent.
  struct Want {
    int pri;
    const char* rest;
  } wants[] = {{2, "CRIT 003 crit"}, {3, "ERRO 004 err"},   {4, "WARN 005 warn"},
               {5, "NOTI 006 note"}, {6, "INFO 007 info"},  {7, "DEBU 008 debug"}};
  for (const auto& w : wants) {
    SCOPED_TRACE(w.rest);
    const std::string got = syslog.next();
    // A message is the priority, a date such as "Jan  2 13:04:05" with the day padded by a space,
    // a name with the process ID in brackets, and then the logger's own uncoloured line. The
    // priority is the bare severity with no facility added, so a critical line starts with <2>.
    const std::regex line("<" + std::to_string(w.pri) +
                          ">[A-Z][a-z]{2} [ 0-9]\\d \\d\\d:\\d\\d:\\d\\d [^ \\[]+\\[" +
                          std::to_string(::getpid()) +
                          "\\]: \\d\\d:\\d\\d:\\d\\d\\.\\d{6} TestBody \xe2\x96\xb6 " + w.rest);
    EXPECT_TRUE(std::regex_match(got, line)) << got;
  }
  const std::string out = output();
  EXPECT_NE(out.find("\x1b[32m"), std::string::npos);  // the line before is coloured
  EXPECT_EQ(out.find("dropped"), std::string::npos);
  EXPECT_NE(out.find(" TestBody \xe2\x96\xb6 CRIT 003 crit\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("\x1b[35m"), std::string::npos);  // plain from then on
}

TEST_F(LoggerTest, UnreachableSyslogIsAnErrorAndChangesNothing) {
  auto enabled = logger_->EnableSyslog({"/nonexistent/socket"});
  ASSERT_FALSE(enabled);
  EXPECT_FALSE(enabled.error().empty());
  logger_->Notice("still coloured");
  // Colour is given up only once a syslog socket has been reached, so a failed attempt leaves the
  // output as it was.
  EXPECT_NE(output().find("\x1b[32m"), std::string::npos);
}

TEST(LoggerDeathTest, FatalfLogsCriticalAndExitsWithOne) {
  // EXPECT_EXIT runs the statement in a child process, so the exit doesn't end the test run, and
  // it searches the child's standard error for the pattern. The number is left open because the
  // logger is the global one, and the ".*" leaves room for a colour reset before the message.
  EXPECT_EXIT(log.Fatalf("LDAP Server Failed: {}", "boom"), ::testing::ExitedWithCode(1),
              "CRIT [0-9a-f]{3,}.* LDAP Server Failed: boom");
}

}  // namespace
}  // namespace veyrun
