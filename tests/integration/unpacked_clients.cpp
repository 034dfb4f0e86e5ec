#include "tests/integration/unpacked_clients.h"

#include <stdexcept>

#include "tests/support/process.h"

namespace veyrun::integration {

std::string UnpackedClients() {
  // A first download takes a few seconds; a later call only reads a stamp.
  auto r = testsupport::RunProcess(
      {VEYRUN_SOURCE_DIR "/scripts/unpacked-clients.sh", VEYRUN_BINARY_DIR "/client-packages"}, {}, std::chrono::seconds(300));
  if (r.ExitCode != 0 || r.Stdout.empty())
    throw std::runtime_error("could not fetch the unpacked clients:\n" + r.Stderr);
  return r.Stdout.substr(0, r.Stdout.find('\n'));
}

}  // namespace veyrun::integration
