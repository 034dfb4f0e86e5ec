/*
 * Renders one directory as TOML and starts two veyrun processes on it, one without and one with
 * TLS from the first byte. The constructor needs its steps in order: the certificates go into the
 * temp dir, the free ports are picked, and then both configs can name them. It returns once both
 * ports answer.
 */
#include "tests/integration/client_directory.h"

#include <fmt/format.h>

#include <stdexcept>

#include "service/config_backend/password.h"
#include "tests/support/port.h"
#include "tests/support/password_digest.h"

namespace veyrun::integration {
namespace {

}  // namespace

// The arguments fill the eight {} slots by position, so a new slot needs its argument at the same
// place in the list.
std::string DirectoryConfig() {
  return fmt::format(R"(
[Backend]
BaseDN = "{}"

[[Users]]
Name = "alice"
UnixID = 5001
PrimaryGroup = 5501
OtherGroups = [5503]
PassSHA256 = "{}"
SSHKeys = ["{}"]
Mail = ["{}", "a.liddell@example.com"]
GivenName = "Alice"
SN = "Liddell"

[[Users]]
Name = "bob"
UnixID = 5002
PrimaryGroup = 5502
PassSHA256 = "{}"

[[Users]]
Name = "lookup"
UnixID = 5009
PrimaryGroup = 5509
PassSHA256 = "{}"
Service = true

[[Users]]
Name = "carol"
UnixID = 5010
PrimaryGroup = 5509
PassSHA256 = "{}"
SSHKeys = ["{}"]
Disabled = true

[[Groups]]
Name = "wizards"
UnixID = 5501

[[Groups]]
Name = "builders"
UnixID = 5502

[[Groups]]
Name = "sre"
UnixID = 5503

[[Groups]]
Name = "svcaccts"
UnixID = 5509
)",
                     directory::BaseDN, testsupport::PassSHA256Of(directory::AlicePassword), directory::AliceKey, directory::AliceMail,
                     testsupport::PassSHA256Of(directory::BobPassword), testsupport::PassSHA256Of(directory::LookupPassword),
                     testsupport::PassSHA256Of(directory::CarolPassword), directory::CarolKey);
}

ClientDirectory::ClientDirectory()
    : certs_(testsupport::MakeTestCertificates(dir_.Path())),
      ldapPort_(testsupport::FreePort()),
      ldapsPort_(testsupport::FreePort()) {
  // TLS = false still comes with Cert and Key, which StartTLS needs.
  plain_ = std::make_unique<RunningVeyrun>(
      dir_, fmt::format("[Frontend]\nTLS = false\nListen = \"127.0.0.1:{}\"\nCert = \"{}\"\nKey = \"{}\"\n{}",
                        ldapPort_, certs_.CertFile, certs_.KeyFile, DirectoryConfig()),
      "plain.toml");
  // Both servers get the same dir_, hence a config file name for each.
  tls_ = std::make_unique<RunningVeyrun>(
      dir_, fmt::format("[Frontend]\nListen = \"127.0.0.1:{}\"\nCert = \"{}\"\nKey = \"{}\"\n{}", ldapsPort_,
                        certs_.CertFile, certs_.KeyFile, DirectoryConfig()),
      "tls.toml");
  using namespace std::chrono_literals;
  // Each wait may take 20 seconds, and the second is skipped when the first fails. Logs()
  // dereferences both pointers, so this check must follow both starts.
  if (!testsupport::WaitForPort(ldapPort_, 20s) || !testsupport::WaitForPort(ldapsPort_, 20s))
    throw std::runtime_error("veyrun did not start:\n" + Logs());
}

ClientDirectory::~ClientDirectory() = default;

std::string ClientDirectory::LdapURI() const { return fmt::format("ldap://127.0.0.1:{}", ldapPort_); }
std::string ClientDirectory::LdapsURI() const { return fmt::format("ldaps://127.0.0.1:{}", ldapsPort_); }

std::string ClientDirectory::Logs() const {
  return "--- ldap:// veyrun\n" + plain_->Process().Stderr() + "--- ldaps:// veyrun\n" +
         tls_->Process().Stderr();
}

}  // namespace veyrun::integration
