#pragma once
// nslcd in a sandbox of its own, run from the unpacked packages laid over /usr:
// "passwd" and "group" answered by it through libnss-ldapd, PAM service
// "veyrun-login" through pam_ldap.
#include <memory>
#include <string>

#include "tests/integration/sandbox.h"
#include "tests/support/temp_dir.h"

namespace veyrun::integration {

struct NslcdSettings {
  std::string URI;  // ldap:// or ldaps://
  std::string BaseDN;
  std::string BindDN;  // the account nslcd searches with
  std::string BindPassword;
  std::string CAFile;
};

// Writes its files into `dir` and waits for nslcd's socket. Throws
// std::runtime_error with nslcd's output when it does not start, or when the
// daemon or a module it is asked through is the machine's, not the unpacked one.
std::unique_ptr<Sandbox> StartNslcd(const testsupport::TempDir& dir, const NslcdSettings& settings);

}  // namespace veyrun::integration
