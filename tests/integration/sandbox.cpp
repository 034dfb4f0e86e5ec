/*
 * Starts a daemon through a shell script that mounts the test's files in a new mount namespace and
 * then execs the daemon in its own place. The script prints its pid first; the constructor reads
 * it from the output, and later commands enter the namespace by that number. Without it the pid
 * stays -1 and waiting for a path fails at once.
 */
#include "tests/integration/sandbox.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace veyrun::integration {
namespace {

// A quote inside closes the string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
std::string shellQuoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string setupScript(const SandboxOptions& o) {
  // With set -e a failed mount ends the script before exec, so the daemon never runs over the
  // machine's own files.
  std::string script = "set -e\n";
  for (const auto& dir : o.Tmpfs) script += "mount -t tmpfs tmpfs " + shellQuoted(dir) + "\n";
  // Must follow the tmpfs mounts, which would hide folders made earlier.
  for (const auto& dir : o.MakeDirs) script += "mkdir -p " + shellQuoted(dir) + "\n";
  // The leftmost lower layer wins, so Source covers Target; with no upperdir the overlay is
  // read-only.
  for (const auto& l : o.Overlays)
    script += "mount -t overlay overlay -o " + shellQuoted("lowerdir=" + l.Source + ":" + l.Target) + " " +
              shellQuoted(l.Target) + "\n";
  for (const auto& b : o.Binds)
    script += "mount --bind " + shellQuoted(b.Source) + " " + shellQuoted(b.Target) + "\n";
  // The shell's pid is the daemon's once it execs: the namespace to enter.
  return script + "echo \"sandbox pid $$\"\nexec \"$@\"\n";
}

// Mount namespaces need root; a test run by a user goes through sudo.
void asRoot(std::vector<std::string>& argv) {
  if (::geteuid() != 0) argv.insert(argv.begin(), {"sudo", "-n"});
}

}  // namespace

Sandbox::Sandbox(SandboxOptions options) {
  std::vector<std::string> argv = {"setpriv", "--pdeathsig", "TERM", "--",
                                   "unshare", "--mount", "--propagation", "private",
                                   "/bin/sh", "-c", setupScript(options), "sandbox"};
  // The "sandbox" before these is the script's $0, so the daemon's argv is exactly "$@".
  argv.insert(argv.end(), options.Daemon.begin(), options.Daemon.end());
  asRoot(argv);
  daemon_ = std::make_unique<testsupport::ChildProcess>(std::move(argv));
  const std::string marker = "sandbox pid ";
  if (daemon_->WaitForOutput(marker, std::chrono::seconds(10))) {
    std::string out = daemon_->Stdout();
    size_t at = out.find(marker);
    if (at != std::string::npos) namespacePid_ = std::atoi(out.c_str() + at + marker.size());
  }
}

Sandbox::~Sandbox() = default;

testsupport::ProcessResult Sandbox::Run(std::vector<std::string> argv, std::string input,
                                        std::chrono::milliseconds timeout) {
  argv.insert(argv.begin(), {"nsenter", "--target", std::to_string(namespacePid_), "--mount", "--"});
  asRoot(argv);
  return testsupport::RunProcess(std::move(argv), {}, timeout, std::move(input));
}

bool Sandbox::WaitForPath(const std::string& path, std::chrono::milliseconds timeout) {
  if (namespacePid_ <= 0) return false;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  do {
    // A daemon that has ended will not create the path, so waiting stops early.
    if (daemon_->Wait(std::chrono::milliseconds(0))) return false;
    if (Run({"test", "-e", path}).ExitCode == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

std::string Sandbox::Output() const { return daemon_->Stdout() + daemon_->Stderr(); }

void RequireFromTree(Sandbox& sandbox, const std::string& tree, const std::vector<std::string>& paths) {
  for (const auto& path : paths) {
    struct stat own {};
    // Follows links, as ::stat does for the file under the tree.
    auto inside = sandbox.Run({"stat", "-L", "-c", "%i", path});
    if (::stat((tree + path).c_str(), &own) != 0 || inside.ExitCode != 0 ||
        inside.Stdout != std::to_string(own.st_ino) + "\n")
      throw std::runtime_error(path + " in the sandbox is not the unpacked one: " + inside.Stdout + inside.Stderr);
  }
}

}  // namespace veyrun::integration
