#pragma once
// The directory the real-client tests log in against: veyrun's config backend
// with a few users and groups, served on loopback over plain LDAP (with a
// certificate, for StartTLS) and over LDAPS. Group names avoid the ones Debian
// ships (staff, users, adm), which the usual "files first" lookup would answer.
#include <cstdint>
#include <memory>
#include <string>

#include "tests/integration/veyrun_process.h"
#include "tests/support/certs.h"
#include "tests/support/temp_dir.h"

namespace veyrun::integration {

namespace directory {
inline constexpr const char* BaseDN = "dc=example,dc=com";
// alice (5001): primary group wizards (5501), also in sre (5503), one SSH key,
// two mail addresses, given name Alice and surname Liddell.
inline constexpr const char* AliceDN = "cn=alice,ou=wizards,dc=example,dc=com";
inline constexpr const char* AlicePassword = "wonderland";
inline constexpr const char* AliceKey = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIB7RaLq alice@example";
inline constexpr const char* AliceMail = "alice@example.com";
// bob (5002): primary group builders (5502).
inline constexpr const char* BobDN = "cn=bob,ou=builders,dc=example,dc=com";
inline constexpr const char* BobPassword = "builder";
// carol (5010): disabled, with a key, primary group svcaccts (5509).
inline constexpr const char* CarolPassword = "switched-off";
inline constexpr const char* CarolKey = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAICarolKey carol@example";
// The account that daemons and web applications bind with for their lookups:
// a service account, which no name service lists.
inline constexpr const char* LookupDN = "cn=lookup,ou=svcaccts,dc=example,dc=com";
inline constexpr const char* LookupPassword = "lookup-secret";
inline constexpr const char* SreGroupDN = "cn=sre,ou=groups,dc=example,dc=com";
}  // namespace directory

// [Backend], [[Users]] and [[Groups]] of the directory above.
[[nodiscard]] std::string DirectoryConfig();

// Two veyrun processes serving the directory until the object goes away.
class ClientDirectory {
 public:
  // Throws std::runtime_error when either does not start listening.
  ClientDirectory();
  ~ClientDirectory();

  [[nodiscard]] std::string LdapURI() const;   // ldap://127.0.0.1:PORT, StartTLS offered
  [[nodiscard]] std::string LdapsURI() const;  // ldaps://127.0.0.1:PORT
  [[nodiscard]] uint16_t LdapPort() const { return ldapPort_; }
  [[nodiscard]] uint16_t LdapsPort() const { return ldapsPort_; }
  [[nodiscard]] const testsupport::TestCertificates& Certificates() const { return certs_; }
  // Both servers' logs, for failure messages.
  [[nodiscard]] std::string Logs() const;

 private:
  testsupport::TempDir dir_;
  testsupport::TestCertificates certs_;
  uint16_t ldapPort_ = 0;
  uint16_t ldapsPort_ = 0;
  std::unique_ptr<RunningVeyrun> plain_;
  std::unique_ptr<RunningVeyrun> tls_;
};

}  // namespace veyrun::integration
