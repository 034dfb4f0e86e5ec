/*
 * Checks where lines from the ldap library end up: in the installed LineSink if there is one,
 * otherwise on standard error with a time stamp. InstallLineSink sets a destination shared by the
 * whole process and takes a plain pointer, so each test removes its sink again and the fixture
 * does so once more afterwards. The first test records raw lines; the second sends one through
 * LoggerLineSink into a real Logger and reads back the file it wrote.
 */
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ldap/debug.h"
#include "logging/line_sink.h"
#include "logging/logging.h"

namespace veyrun::logging {
namespace {

struct RecordingSink final : LineSink {
  // Copies the text, as a view says nothing about how long the characters behind it live.
  void Write(std::string_view line) override { lines.emplace_back(line); }
  std::vector<std::string> lines;
};

// Restores standard error as the destination whatever the test did.
class LineSinkTest : public ::testing::Test {
 protected:
  void TearDown() override { InstallLineSink(nullptr); }
};

TEST_F(LineSinkTest, ProtocolLibraryLinesGoToTheInstalledSinkOnly) {
  RecordingSink sink;
  InstallLineSink(&sink);
  ldap::debugging debug;
  debug.On = true;
  testing::internal::CaptureStderr();
  ldap::Logf("refused {} connection(s): {}", 3, "connection limit reached");
  ldap::LogPlain("SASL authentication is not supported\n");
  debug.Printf("{}: waiting for response", 7);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // The sink gets bare text: no time stamp, and the line end passed to LogPlain is gone.
  EXPECT_EQ(sink.lines, (std::vector<std::string>{"refused 3 connection(s): connection limit reached",
                                                  "SASL authentication is not supported",
                                                  "7: waiting for response"}));

  InstallLineSink(nullptr);
  testing::internal::CaptureStderr();
  ldap::LogPlain("back on standard error");
  const std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::regex_match(logged, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d back on standard error\n)")))
      << logged;
  // Still 3, so the line logged after removal did not reach the old sink too.
  EXPECT_EQ(sink.lines.size(), 3u);
}

TEST_F(LineSinkTest, TheServiceLoggerWritesLibraryLinesAtNoticeWithItsOwnFormat) {
  // Logger writes to a file descriptor, so a temporary file stands in for the terminal.
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  {
    Logger logger(fileno(file));
    // The pattern below leaves no room for colour codes.
    logger.SetColor(false);
    LoggerLineSink sink(logger);
    InstallLineSink(&sink);
    ldap::Logf("bind DN {}", "cn=x\n12:00:00.000000 Bind \xe2\x96\xb6 NOTI 001 forged");
    // Must come before the block ends, because sink and logger are destroyed there and the library
    // would keep a pointer to a dead object.
    InstallLineSink(nullptr);
  }
  std::rewind(file);
  char buf[512];
  const std::string out(buf, std::fread(buf, 1, sizeof buf, file));
  std::fclose(file);
  // The forged header stays inside the one genuine line, behind a visible \x0a.
  EXPECT_TRUE(std::regex_match(
      out, std::regex("\\d\\d:\\d\\d:\\d\\d\\.\\d{6} ldap \xe2\x96\xb6 NOTI 001 bind DN "
                      "cn=x\\\\x0a12:00:00\\.000000 Bind \xe2\x96\xb6 NOTI 001 forged\n")))
      << out;
}

}  // namespace
}  // namespace veyrun::logging
