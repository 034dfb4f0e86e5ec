/*
 * Finds the unpacked tree by running a script, and derives from it the library path its programs
 * need.
 */
#include "tests/support/unpacked_clients.h"

#include <filesystem>
#include <stdexcept>

#include "tests/support/process.h"

namespace testsupport {

std::string UnpackedClients() {
  // A first download takes a few seconds; a later call only reads a stamp.
  auto r = RunProcess({VEYRUN_SOURCE_DIR "/scripts/unpacked-clients.sh", VEYRUN_BINARY_DIR "/client-packages"}, {},
                      std::chrono::seconds(300));
  if (r.ExitCode != 0 || r.Stdout.empty())
    throw std::runtime_error("could not fetch the unpacked clients:\n" + r.Stderr);
  // Without a newline find returns npos, and substr keeps the whole output.
  return r.Stdout.substr(0, r.Stdout.find('\n'));
}

std::string UnpackedLibraryDir(const std::string& tree) {
  // Matches names such as x86_64-linux-gnu. The result leaves out the tree prefix, which
  // UnpackedLibraryEnv puts back in front.
  for (const auto& entry : std::filesystem::directory_iterator(tree + "/usr/lib")) {
    if (entry.is_directory() && entry.path().filename().string().find("-linux-") != std::string::npos)
      return "/usr/lib/" + entry.path().filename().string();
  }
  throw std::runtime_error("no multiarch library folder in " + tree);
}

std::vector<std::string> UnpackedLibraryEnv(const std::string& tree) {
  return {"LD_LIBRARY_PATH=" + tree + UnpackedLibraryDir(tree)};
}

}  // namespace testsupport
