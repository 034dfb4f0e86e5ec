#pragma once
// Child processes for tests that drive real programs (clients, servers, the built
// binary): started with posix_spawnp, their output collected by a reader thread,
// always ended by a deadline.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace testsupport {

using namespace std::chrono_literals;

struct ProcessResult {
  int ExitCode = -1;      // the exit status, or 128 + signal number when killed
  bool TimedOut = false;  // the deadline passed and the child was killed
  std::string Stdout;
  std::string Stderr;
};

// A running child. Its environment is the test's own plus `env` ("NAME=value",
// overriding names already set). Standard input gets `input` and is then closed.
class ChildProcess {
 public:
  ChildProcess(std::vector<std::string> argv, std::vector<std::string> env = {},
               std::string input = {});
  // Stops the child if it still runs.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  [[nodiscard]] pid_t Pid() const { return pid_; }
  // Output so far.
  [[nodiscard]] std::string Stdout() const;
  [[nodiscard]] std::string Stderr() const;
  // True once `text` has appeared on standard output or standard error.
  bool WaitForOutput(std::string_view text, std::chrono::milliseconds timeout);
  // The exit code once the child has ended, nullopt if it still runs at the deadline.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  // SIGTERM, then SIGKILL after `grace`; returns the exit code. Idempotent.
  int Stop(std::chrono::milliseconds grace = 5s);

 private:
  void readLoop(int outFd, int errFd, int inFd);

  pid_t pid_ = -1;
  std::optional<int> exitCode_;
  std::string input_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::string stdout_;
  std::string stderr_;
  bool outputClosed_ = false;
  int stopPipe_[2] = {-1, -1};  // wakes the reader when the child's output never closes
  std::thread reader_;
};

// Runs a program to its end (killed at the deadline) and returns its output.
ProcessResult RunProcess(std::vector<std::string> argv, std::vector<std::string> env = {},
                         std::chrono::milliseconds timeout = 30s, std::string input = {});

}  // namespace testsupport
