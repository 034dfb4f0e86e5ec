#pragma once
// veyrun --check: what a start reads and loads, without listening or dialling,
// so that a file can be tried before a reload or a restart takes it.
#include "service/config/command_line.h"

namespace veyrun {

// Loads the configuration the options name as a start does, logs every warning
// (none left out), and checks what a start would refuse: secret files others
// may read or write, a system log out of reach, the TLS certificates and keys
// in use, the proxy's upstream URLs; the config backend's users and groups are built, with their warnings.
// Returns 0 after "PATH: configuration OK" on standard output, or logs the
// error at CRITICAL and returns 1.
[[nodiscard]] int CheckConfiguration(const CommandLine& options);

}  // namespace veyrun
