/*
 * Creates a certificate authority and a server certificate in memory with OpenSSL and writes them
 * out as PEM files. The authority comes first, because its certificate and key are needed to sign
 * the server's. Failures go through check, which throws, while the smart pointers free the keys
 * and certificates made so far. The authority's private key is never written, so nothing more can
 * be signed with it after the call.
 */
#include "tests/support/certs.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace testsupport {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("MakeTestCertificates: ") + what);
}

KeyPtr newKey() {
  KeyPtr key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation failed");
  return key;
}

void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  // The context has no configuration database, so values must be complete in themselves. It
  // carries the issuer and subject certificates, from which the values hash and keyid are worked
  // out.
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "bad extension");
  // X509_add_ext stores a copy, so the extension is freed here in either case, before check can
  // throw.
  bool added = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  check(added, "cannot add extension");
}

// issuer == nullptr makes a self-signed certificate.
CertPtr newCert(EVP_PKEY* key, const char* commonName, long serial, X509* issuer,
                EVP_PKEY* issuerKey) {
  CertPtr cert(X509_new());
  check(cert != nullptr, "X509_new failed");
  X509* c = cert.get();
  // The field counts from zero: 2 means version 3, which extensions require.
  check(X509_set_version(c, 2) == 1, "set version");
  check(ASN1_INTEGER_set(X509_get_serialNumber(c), serial) == 1, "set serial");
  check(X509_gmtime_adj(X509_getm_notBefore(c), -3600) != nullptr, "set notBefore");
  check(X509_gmtime_adj(X509_getm_notAfter(c), 2 * 24 * 3600) != nullptr, "set notAfter");
  check(X509_set_pubkey(c, key) == 1, "set key");
  // Points into the certificate, which keeps ownership; it must not be freed.
  X509_NAME* name = X509_get_subject_name(c);
  check(X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("veyrun tests"), -1, -1,
                                   0) == 1,
        "set O");
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(commonName), -1, -1,
                                   0) == 1,
        "set CN");
  // A self-signed certificate is its own signer, so its subject has to be complete before it is
  // copied as the issuer.
  X509* signer = issuer != nullptr ? issuer : c;
  check(X509_set_issuer_name(c, X509_get_subject_name(signer)) == 1, "set issuer");
  if (issuer == nullptr) {
    addExtension(c, signer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(c, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    // Hashes the public key set above. The keyid value of a server certificate copies this
    // identifier from the authority, so the authority must have it first.
    addExtension(c, signer, NID_subject_key_identifier, "hash");
  } else {
    addExtension(c, signer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(c, signer, NID_key_usage, "critical,digitalSignature");
    addExtension(c, signer, NID_ext_key_usage, "serverAuth");
    addExtension(c, signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    addExtension(c, signer, NID_authority_key_identifier, "keyid");
  }
  // Signing comes last because the signature covers everything set before. The call returns the
  // signature's length, hence the test for more than 0.
  check(X509_sign(c, issuerKey != nullptr ? issuerKey : key, EVP_sha256()) > 0, "sign");
  return cert;
}

// Pass either cert or key and null for the other; with a cert given, key is ignored.
void writePEM(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "wb");
  check(f != nullptr, "cannot open output file");
  bool ok = cert != nullptr
                ? PEM_write_X509(f, cert) == 1
                : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // fclose stands on the left so that it runs even after a failed write; buffered data that cannot
  // be flushed also counts as an error.
  ok = (std::fclose(f) == 0) && ok;
  check(ok, "cannot write PEM");
  // veyrun refuses a private key that every user may read.
  if (cert == nullptr) std::filesystem::permissions(path, std::filesystem::perms::owner_read |
                                                              std::filesystem::perms::owner_write);
}

}  // namespace

TestCertificates MakeTestCertificates(const std::filesystem::path& dir) {
  KeyPtr caKey = newKey();
  CertPtr ca = newCert(caKey.get(), "veyrun test CA", 1, nullptr, nullptr);
  KeyPtr serverKey = newKey();
  CertPtr server = newCert(serverKey.get(), "localhost", 2, ca.get(), caKey.get());

  TestCertificates out{(dir / "ca.pem").string(), (dir / "server.pem").string(),
                       (dir / "server.key").string()};
  writePEM(out.CAFile, ca.get(), nullptr);
  writePEM(out.CertFile, server.get(), nullptr);
  writePEM(out.KeyFile, nullptr, serverKey.get());
  return out;
}

}  // namespace testsupport
