#pragma once
// A daemon run inside a private mount namespace, so the files it reads under
// /etc and the state it writes under /run or /var/lib are the test's own and the
// machine's stay untouched. Commands run inside the same namespace, beside it.
// Needs root (unshare -m); run by another user, it goes through sudo -n.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace veyrun::integration {

struct BindMount {
  std::string Source;  // a file or folder of the test
  std::string Target;  // what it hides inside the namespace, e.g. /etc/nsswitch.conf
};

struct SandboxOptions {
  std::vector<std::string> Tmpfs = {};     // folders hidden under an empty tmpfs, e.g. /run
  std::vector<std::string> MakeDirs = {};  // created after the tmpfs mounts
  // Read-only overlays: Source's files shown over Target's, e.g. an unpacked
  // package tree over /usr, for programs that find their parts by fixed paths.
  std::vector<BindMount> Overlays = {};
  std::vector<BindMount> Binds = {};
  std::vector<std::string> Daemon;    // argv of the daemon, run in the foreground
};

class Sandbox {
 public:
  // Mounts, then starts the daemon. The daemon gets SIGTERM when the test
  // process dies, so a killed test leaves nothing running.
  explicit Sandbox(SandboxOptions options);
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  // Runs a command inside the namespace, standard input `input`.
  testsupport::ProcessResult Run(std::vector<std::string> argv, std::string input = {},
                                 std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // True once `path` exists inside the namespace (a daemon's socket, say).
  bool WaitForPath(const std::string& path, std::chrono::milliseconds timeout);
  // The daemon's own output so far (standard output, then standard error).
  [[nodiscard]] std::string Output() const;

 private:
  std::unique_ptr<testsupport::ChildProcess> daemon_;
  int namespacePid_ = -1;  // the daemon inside the namespace (under sudo, not daemon_'s pid)
};

// Throws std::runtime_error naming the first of `paths` that inside the
// sandbox is not the file of the same path under `tree`, told apart by inode
// (an overlay shows its lower file's): the machine may have the same
// programs installed, and the ones run must be the unpacked ones.
void RequireFromTree(Sandbox& sandbox, const std::string& tree, const std::vector<std::string>& paths);

}  // namespace veyrun::integration
