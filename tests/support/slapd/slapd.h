#pragma once
// A real OpenLDAP slapd for tests and benchmarks, the unpacked package's (see
// tests/support/unpacked_clients.h): started on 127.0.0.1 on free
// ports with an mdb database in a temporary folder, stopped when the object goes.
// It serves ldap:// (StartTLS offered) and ldaps:// with a certificate of a
// throw-away test CA, holds the entries below plus any the caller adds, and lets
// the root DN write.
//
//   dc=example,dc=com
//     ou=people   uid=alice (password "alice-secret"), uid=bob ("bob-secret"):
//                 inetOrgPerson + posixAccount, gidNumber 5000
//     ou=groups   cn=staff: posixGroup 5000 with memberUid alice, bob
//     ou=elsewhere  a referral to ldap://ldap.invalid/ou=elsewhere,dc=example,dc=com
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "tests/support/certs.h"

namespace testsupport {

struct SlapdOptions {
  // Entries added before the start, in LDIF (records separated by blank lines).
  std::string ExtraLDIF;
  // Most entries one search may return (slapd's "sizelimit"); paged searches
  // are not bound by it.
  int SizeLimit = 500;
  // Global directives placed before the database (moduleload, password-hash).
  std::string ExtraConfig{};
};

class Slapd {
 public:
  static constexpr std::string_view BaseDN = "dc=example,dc=com";
  static constexpr std::string_view RootDN = "cn=admin,dc=example,dc=com";
  static constexpr std::string_view RootPassword = "secret";
  static constexpr std::string_view AliceDN = "uid=alice,ou=people,dc=example,dc=com";
  static constexpr std::string_view AlicePassword = "alice-secret";
  static constexpr std::string_view ReferralURI = "ldap://ldap.invalid/ou=elsewhere,dc=example,dc=com";

  // Starts slapd and waits until both ports accept connections. Throws
  // std::runtime_error (with slapd's output) when it cannot.
  explicit Slapd(SlapdOptions options = {});
  // Stops slapd if it still runs and removes its files.
  ~Slapd();
  Slapd(const Slapd&) = delete;
  Slapd& operator=(const Slapd&) = delete;

  [[nodiscard]] uint16_t Port() const { return port_; }        // ldap://, StartTLS
  [[nodiscard]] uint16_t TLSPort() const { return tlsPort_; }  // ldaps://
  [[nodiscard]] std::string Address() const;                   // "127.0.0.1:<Port>"
  [[nodiscard]] std::string TLSAddress() const;                // "127.0.0.1:<TLSPort>"
  // The test CA that signed slapd's certificate (DNS:localhost, IP:127.0.0.1).
  [[nodiscard]] const TestCertificates& Certificates() const { return certs_; }
  [[nodiscard]] pid_t Pid() const;
  // Its slapd.conf, for slapcat and slappasswd.
  [[nodiscard]] std::string ConfigPath() const;

  // Ends slapd at once with SIGKILL (no goodbye to its clients) and waits for it.
  void Kill();
  // Ends slapd with SIGTERM and waits for it.
  void Stop();
  // After Kill or Stop: starts slapd again on the same ports and data. Throws
  // std::runtime_error when it cannot.
  void Restart();
  // SIGSTOP and SIGCONT: the kernel still accepts connections for a frozen
  // slapd, which answers nothing.
  void Freeze();
  void Thaw();

 private:
  // Starts slapd on port_ and tlsPort_; false (its output kept in `failures`)
  // when it ends first or does not listen in time.
  bool launch(std::string& failures);

  struct impl;
  std::unique_ptr<impl> impl_;
  TestCertificates certs_;
  uint16_t port_ = 0;
  uint16_t tlsPort_ = 0;
};

}  // namespace testsupport
