/*
 * Starts a program with its standard streams on pipes and lets one thread move the bytes while
 * callers wait for text or for the end. The constructor spawns the child and hands the parent's
 * pipe ends to readLoop, which feeds the input, gathers both outputs under mu_ and signals
 * changed_. Wait reaps the child and keeps its code in exitCode_, which Stop and later calls rely
 * on. That field is not under mu_, so Wait and Stop must not run in two threads at once.
 * RunProcess chains these steps for a one-shot run.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace testsupport {
namespace {

// Drops inherited entries that extra redefines, then appends extra, so a name is not passed twice
// with two values. The '=' test compares whole names: "PATH=/x" replaces "PATH=/bin" but leaves
// "PATHEXT=1" alone.
std::vector<std::string> mergedEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  auto overridden = [&](std::string_view entry) {
    auto eq = entry.find('=');
    std::string_view name = entry.substr(0, eq);
    for (const auto& e : extra) {
      if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=')
        return true;
    }
    return false;
  };
  for (char** e = environ; *e != nullptr; ++e) {
    if (!overridden(*e)) out.emplace_back(*e);
  }
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

// The result borrows the strings' buffers, so they must stay alive and unchanged while it is used.
// The final null ends the array, as exec expects.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Follows the shell's convention: exit 3 gives 3, death by SIGKILL gives 128 + 9 = 137.
int exitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

ChildProcess::ChildProcess(std::vector<std::string> argv, std::vector<std::string> env,
                           std::string input)
    : input_(std::move(input)) {
  if (argv.empty()) throw std::invalid_argument("ChildProcess: empty argv");
  int out[2], err[2], in[2];
  // Close-on-exec keeps the child from inheriting the pipe ends themselves; dup2 clears the flag
  // on the copies at 0, 1 and 2. Otherwise the child would hold its own input's write end and
  // never see end of file.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0 ||
      ::pipe2(stopPipe_, O_CLOEXEC) != 0)
    throw std::runtime_error("ChildProcess: pipe failed");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);

  std::vector<std::string> envStrings = mergedEnvironment(env);
  std::vector<char*> argvPtrs = pointers(argv);
  std::vector<char*> envPtrs = pointers(envStrings);
  // posix_spawnp returns the error number instead of setting errno, hence strerror(rc) below.
  int rc =
      ::posix_spawnp(&pid_, argv[0].c_str(), &actions, nullptr, argvPtrs.data(), envPtrs.data());
  // The child's ends are closed here next: while the parent held a write end, the reader would
  // never see end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    throw std::runtime_error("ChildProcess: cannot start " + argv[0] + ": " + std::strerror(rc));
  }
  reader_ = std::thread([this, o = out[0], e = err[0], i = in[1]] { readLoop(o, e, i); });
}

ChildProcess::~ChildProcess() {
  Stop();
  // A grandchild may still hold the output pipes open: stop reading anyway.
  [[maybe_unused]] ssize_t woken = ::write(stopPipe_[1], "x", 1);
  // The reader polls stopPipe_, so it must be joined before that pipe is closed.
  if (reader_.joinable()) reader_.join();
  ::close(stopPipe_[0]);
  ::close(stopPipe_[1]);
}

// Owns the three descriptors. Serving them in one poll loop avoids a deadlock where the child
// blocks on a full output pipe while the parent blocks writing input.
void ChildProcess::readLoop(int outFd, int errFd, int inFd) {
  size_t written = 0;
  if (input_.empty()) {
    ::close(inFd);
    // poll skips negative descriptors, so -1 marks a finished stream.
    inFd = -1;
  } else {
    ::fcntl(inFd, F_SETFL, O_NONBLOCK);
  }
  char buf[8192];
  while (outFd >= 0 || errFd >= 0) {
    pollfd fds[4] = {
        {outFd, POLLIN, 0}, {errFd, POLLIN, 0}, {inFd, POLLOUT, 0}, {stopPipe_[0], POLLIN, 0}};
    if (::poll(fds, 4, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[3].revents != 0) break;
    if (inFd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      // The pipe is non-blocking and may take only part of the input; written remembers where to
      // resume.
      ssize_t n = ::write(inFd, input_.data() + written, input_.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      if (n < 0 && errno != EAGAIN) written = input_.size();
      if (written == input_.size()) {
        ::close(inFd);
        inFd = -1;
      }
    }
    for (int k = 0; k < 2; ++k) {
      int& fd = k == 0 ? outFd : errFd;
      // A hangup can come without POLLIN. It must still lead to a read, whose 0 retires the
      // descriptor, or poll would return at once again and again.
      if (fd < 0 || !(fds[k].revents & (POLLIN | POLLERR | POLLHUP))) continue;
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard lock(mu_);
      if (n <= 0) {
        ::close(fd);
        fd = -1;
      } else {
        (k == 0 ? stdout_ : stderr_).append(buf, static_cast<size_t>(n));
      }
      changed_.notify_all();
    }
  }
  if (inFd >= 0) ::close(inFd);
  if (outFd >= 0) ::close(outFd);
  if (errFd >= 0) ::close(errFd);
  std::lock_guard lock(mu_);
  // Set on each way out of the loop, so waiters do not sleep on when no more output can come.
  outputClosed_ = true;
  changed_.notify_all();
}

std::string ChildProcess::Stdout() const {
  std::lock_guard lock(mu_);
  return stdout_;
}

std::string ChildProcess::Stderr() const {
  std::lock_guard lock(mu_);
  return stderr_;
}

// Searches all output so far, so text split over two reads or printed before the call is found.
// Closed output ends the wait early, hence the second search.
bool ChildProcess::WaitForOutput(std::string_view text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] {
    return stdout_.find(text) != std::string::npos || stderr_.find(text) != std::string::npos ||
           outputClosed_;
  }) && (stdout_.find(text) != std::string::npos || stderr_.find(text) != std::string::npos);
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  // A child can be reaped only once, so later calls must answer from the stored code.
  if (exitCode_) return exitCode_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exitCode_ = exitCodeOf(status);
      // Let the reader drain what the child wrote last; the pipes close when the
      // child and anything it left holding them have ended.
      std::unique_lock lock(mu_);
      changed_.wait_for(lock, 2s, [&] { return outputClosed_; });
      return exitCode_;
    }
    if (r < 0 && errno != EINTR) {
      exitCode_ = -1;
      return exitCode_;
    }
    // Checked after waitpid, so a zero timeout still makes one check.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

int ChildProcess::Stop(std::chrono::milliseconds grace) {
  // Once reaped, the pid may belong to another process and must not be signalled.
  if (exitCode_) return *exitCode_;
  ::kill(pid_, SIGTERM);
  if (auto code = Wait(grace)) return *code;
  ::kill(pid_, SIGKILL);
  auto code = Wait(60s);
  return code.value_or(-1);
}

ProcessResult RunProcess(std::vector<std::string> argv, std::vector<std::string> env,
                         std::chrono::milliseconds timeout, std::string input) {
  ChildProcess child(std::move(argv), std::move(env), std::move(input));
  ProcessResult result;
  if (auto code = child.Wait(timeout)) {
    result.ExitCode = *code;
  } else {
    result.TimedOut = true;
    // Zero grace: SIGTERM, one immediate check, then SIGKILL if the child has not ended.
    result.ExitCode = child.Stop(0ms);
  }
  result.Stdout = child.Stdout();
  result.Stderr = child.Stderr();
  return result;
}

}  // namespace testsupport
