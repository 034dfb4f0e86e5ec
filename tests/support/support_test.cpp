/*
 * Exercises the test helpers against real sockets, files and programs, since other tests build on
 * them. The process cases pin down the exit code convention, the deadline and the capture of both
 * streams; the certificate case lets the openssl tool judge the generated files. It needs sh,
 * sleep and openssl on the path.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/support/certs.h"
#include "tests/support/port.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace testsupport {
namespace {

TEST(PortTest, FreePortCanBeListenedOnAndWaitedFor) {
  uint16_t port = FreePort();
  ASSERT_NE(port, 0);
  // Nothing listens yet, so this must run out its timeout; the same call succeeds after listen.
  EXPECT_FALSE(WaitForPort(port, 50ms));

  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  EXPECT_TRUE(WaitForPort(port, 1s));
  ::close(fd);
}

TEST(TempDirTest, WritesFilesAndRemovesEverything) {
  std::filesystem::path kept;
  {
    TempDir dir;
    // The path is copied because dir is gone when the last check runs.
    kept = dir.Path();
    std::string file = dir.Write("a/b.txt", "hello");
    std::ifstream in(file);
    std::stringstream content;
    content << in.rdbuf();
    EXPECT_EQ(content.str(), "hello");
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

TEST(ProcessTest, RunCollectsOutputExitCodeEnvironmentAndInput) {
  // One run covers it all: "input" comes from standard input, "env" from the added variable, and
  // the newline completes the line that read waits for.
  ProcessResult r =
      RunProcess({"sh", "-c", "read line; echo \"$line $VEYRUN_T\"; echo oops >&2; exit 3"},
                 {"VEYRUN_T=env"}, 10s, "input\n");
  EXPECT_FALSE(r.TimedOut);
  EXPECT_EQ(r.ExitCode, 3);
  EXPECT_EQ(r.Stdout, "input env\n");
  EXPECT_EQ(r.Stderr, "oops\n");
}

TEST(ProcessTest, DeadlineKillsTheChild) {
  ProcessResult r = RunProcess({"sleep", "30"}, {}, 100ms);
  EXPECT_TRUE(r.TimedOut);
  // 143, the code for SIGTERM, which Stop sends first even with no grace.
  EXPECT_EQ(r.ExitCode, 128 + 15);
}

TEST(ProcessTest, WaitsForOutputOfALongRunningChildAndStopsIt) {
  // exec puts sleep in the shell's place, so the signal reaches it directly and no grandchild
  // keeps the pipes open.
  ChildProcess child({"sh", "-c", "echo ready; exec sleep 30"});
  EXPECT_TRUE(child.WaitForOutput("ready", 10s));
  EXPECT_FALSE(child.Wait(10ms).has_value());
  EXPECT_EQ(child.Stop(), 128 + 15);
  EXPECT_THROW(ChildProcess({"/nonexistent/program"}), std::runtime_error);
}

TEST(CertsTest, ServerCertificateVerifiesAgainstTheAuthorityForLoopbackNames) {
  TempDir dir;
  TestCertificates certs = MakeTestCertificates(dir.Path());
  for (const char* name : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(name);
    // openssl checks host names and IP addresses with separate options.
    std::string flag = std::string(name) == "localhost" ? "-verify_hostname" : "-verify_ip";
    ProcessResult r = RunProcess({"openssl", "verify", "-CAfile", certs.CAFile, "-purpose",
                                  "sslserver", flag, name, certs.CertFile});
    EXPECT_EQ(r.ExitCode, 0) << r.Stdout << r.Stderr;
  }
  // The counter-check: a name outside the certificate must fail, or the passes above would prove
  // nothing.
  ProcessResult wrong = RunProcess({"openssl", "verify", "-CAfile", certs.CAFile,
                                    "-verify_hostname", "example.org", certs.CertFile});
  EXPECT_NE(wrong.ExitCode, 0);
  ProcessResult key = RunProcess({"openssl", "pkey", "-in", certs.KeyFile, "-noout"});
  EXPECT_EQ(key.ExitCode, 0) << key.Stderr;
}

}  // namespace
}  // namespace testsupport
