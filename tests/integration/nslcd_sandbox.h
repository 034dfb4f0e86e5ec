#pragma once
// nslcd in a sandbox of its own: "passwd" and "group" answered by it through
// libnss-ldapd, PAM service "veyrun-login" through pam_ldap.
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
// std::runtime_error with nslcd's output when it does not start.
std::unique_ptr<Sandbox> StartNslcd(const testsupport::TempDir& dir, const NslcdSettings& settings);

}  // namespace veyrun::integration
