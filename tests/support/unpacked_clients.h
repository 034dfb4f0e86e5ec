#pragma once
// The daemons and login modules the tests run (slapd, SSSD, nslcd, HAProxy,
// Dovecot, Postfix), downloaded and unpacked into the build tree (never
// installed) by scripts/unpacked-clients.sh on first use.
#include <string>
#include <vector>

namespace testsupport {

// The unpacked tree (its usr/ holds the programs); throws std::runtime_error
// when the packages cannot be fetched, so the test fails rather than skips.
[[nodiscard]] std::string UnpackedClients();

// The tree's multiarch library folder, as a path inside the tree
// ("/usr/lib/x86_64-linux-gnu"): where NSS and PAM modules are.
[[nodiscard]] std::string UnpackedLibraryDir(const std::string& tree);

// The environment that lets a program of the tree, started from its own path,
// find the tree's libraries before the machine's.
[[nodiscard]] std::vector<std::string> UnpackedLibraryEnv(const std::string& tree);

}  // namespace testsupport
