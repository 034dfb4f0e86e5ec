#pragma once
// Files holding secrets must not be readable by every user: the TLS private keys
// in use (LDAPS, StartTLS, HTTPS), and a local configuration file that holds
// password digests. Neither those keys nor the local configuration file may be
// writable by other users, or by a group other than root's or the service's.
#include <string>
#include <string_view>

#include "base/expected.h"
#include "service/config/config.h"

namespace veyrun {

// The refusal text for the first such file that other users can read or write.
// configPath: the local configuration file, empty when it came from S3. Files
// that cannot be examined are left to the code that opens them.
[[nodiscard]] base::Expected<void, std::string> CheckSecretFiles(const config& cfg,
                                                                std::string_view configPath);

}  // namespace veyrun
