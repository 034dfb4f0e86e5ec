#pragma once
// Dovecot, Postfix, fail2ban and Prometheus's promtool, downloaded and
// unpacked into the build tree (never installed) by scripts/unpacked-clients.sh
// on first use.
#include <string>

namespace veyrun::integration {

// The unpacked tree (its usr/ holds the programs); throws std::runtime_error
// when the packages cannot be fetched, so the test fails rather than skips.
[[nodiscard]] std::string UnpackedClients();

}  // namespace veyrun::integration
