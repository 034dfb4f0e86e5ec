// The server side's TLS policy, over an in-memory handshake with clients that
// offer given suites and versions.
#include "net/tls_policy.h"

#include <openssl/ssl.h>

#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/certs.h"
#include "tests/support/temp_dir.h"

namespace net {
namespace {

using ctxPtr = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;
using sslPtr = std::unique_ptr<SSL, decltype(&SSL_free)>;

// The suite the two ends agree on, or nullopt when the handshake fails.
std::optional<std::string> negotiate(SSL_CTX* server, SSL_CTX* client) {
  sslPtr s(SSL_new(server), SSL_free), c(SSL_new(client), SSL_free);
  BIO *serverSide = nullptr, *clientSide = nullptr;
  // A joined pair of memory buffers: what one end writes the other reads, without sockets or
  // threads. Size 0 picks OpenSSL's default.
  BIO_new_bio_pair(&serverSide, 0, &clientSide, 0);
  // Each SSL takes over its half and frees it, so the BIO pointers need no cleanup here.
  SSL_set_bio(s.get(), serverSide, serverSide);
  SSL_set_bio(c.get(), clientSide, clientSide);
  SSL_set_accept_state(s.get());
  SSL_set_connect_state(c.get());
  for (int round = 0; round < 20; ++round) {
    // The client steps first, as it sends the first message. Neither call blocks: each goes as far
    // as the data at hand allows, so the loop passes messages back and forth.
    const int cr = SSL_do_handshake(c.get()), sr = SSL_do_handshake(s.get());
    if (cr == 1 && sr == 1) return std::string(SSL_get_cipher_name(c.get()));
    const int ce = SSL_get_error(c.get(), cr), se = SSL_get_error(s.get(), sr);
    // An end may be done a round before the other, so finished counts the same as waiting for
    // input. Any other result is a failed handshake.
    const bool waiting = (cr == 1 || ce == SSL_ERROR_WANT_READ) && (sr == 1 || se == SSL_ERROR_WANT_READ);
    if (!waiting) return std::nullopt;
  }
  // The round limit keeps two ends that both wait for input from looping forever.
  return std::nullopt;
}

// A server context with the test certificate and the policy applied.
ctxPtr policyServer(const testsupport::TempDir& dir, TLSVersion minimum) {
  const auto certs = testsupport::MakeTestCertificates(dir.Path());
  ctxPtr server(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  // EXPECT rather than ASSERT, since ASSERT can only be used in functions that return void.
  EXPECT_EQ(SSL_CTX_use_certificate_chain_file(server.get(), certs.CertFile.c_str()), 1);
  EXPECT_EQ(SSL_CTX_use_PrivateKey_file(server.get(), certs.KeyFile.c_str(), SSL_FILETYPE_PEM), 1);
  EXPECT_TRUE(ApplyServerTLSPolicy(server.get(), minimum));
  return server;
}

TEST(TLSPolicy, ForwardSecretAEADSuitesInTheServersOrder) {
  testsupport::TempDir dir;
  ctxPtr server = policyServer(dir, TLSVersion::TLS12);

  // The cipher list governs TLS 1.2 and below; TLS 1.3 suites are set separately, which is why
  // "DEFAULT" is enough for the first case. In the preference case the client puts AES128 last and
  // still gets it, so the server's order decides.
  const struct {
    const char* name;
    int maxVersion;
    const char* suites;                // the client's TLS 1.2 offer, its preference first
    std::optional<std::string> agreed;
  } cases[] = {
      {"TLS 1.3", TLS1_3_VERSION, "DEFAULT", "TLS_AES_256_GCM_SHA384"},
      {"the server's preference wins", TLS1_2_VERSION,
       "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256",
       "ECDHE-ECDSA-AES128-GCM-SHA256"},
      {"CBC with SHA-1 first, then an AEAD suite", TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-AES256-GCM-SHA384",
       "ECDHE-ECDSA-AES256-GCM-SHA384"},
      {"CBC suites only", TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA384", std::nullopt},
      {"static RSA key exchange only", TLS1_2_VERSION, "AES128-GCM-SHA256:AES128-SHA", std::nullopt},
      {"TLS 1.1", TLS1_1_VERSION, "DEFAULT:@SECLEVEL=0", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ctxPtr client(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    // Lowers the client's floor so that a refused old version is the server's doing. The TLS 1.1
    // case also sets security level 0, as higher levels can rule that version out in the client
    // itself.
    SSL_CTX_set_min_proto_version(client.get(), TLS1_VERSION);
    SSL_CTX_set_max_proto_version(client.get(), c.maxVersion);
    // Must hold before going on: with a rejected list the handshake would test some other offer,
    // and a nullopt case could pass for the wrong reason.
    ASSERT_EQ(SSL_CTX_set_cipher_list(client.get(), c.suites), 1);
    EXPECT_EQ(negotiate(server.get(), client.get()), c.agreed);
  }
}

TEST(TLSPolicy, TLS13MinimumRefusesTLS12) {
  testsupport::TempDir dir;
  ctxPtr server = policyServer(dir, TLSVersion::TLS13);
  // The same server meets a client capped at TLS 1.2, which must fail, and one capped at 1.3,
  // which must succeed. The second shows that the refusal is due to the version and not to a
  // broken setup.
  for (int maxVersion : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    SCOPED_TRACE(maxVersion);
    ctxPtr client(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    SSL_CTX_set_max_proto_version(client.get(), maxVersion);
    EXPECT_EQ(negotiate(server.get(), client.get()).has_value(), maxVersion == TLS1_3_VERSION);
  }
}

}  // namespace
}  // namespace net
