#pragma once
// A throw-away certificate authority and a server certificate it signed, for TLS
// tests on loopback: the server certificate names DNS:localhost and IP:127.0.0.1.
#include <filesystem>
#include <string>

namespace testsupport {

struct TestCertificates {
  std::string CAFile;    // PEM certificate of the authority (for LDAPTLS_CACERT and the like)
  std::string CertFile;  // PEM server certificate
  std::string KeyFile;   // PEM private key of the server certificate (unencrypted PKCS#8)
};

// Writes ca.pem, server.pem and server.key into dir. Keys are ECDSA P-256 and the
// certificates are valid from an hour ago for two days. Throws on failure.
TestCertificates MakeTestCertificates(const std::filesystem::path& dir);

}  // namespace testsupport
