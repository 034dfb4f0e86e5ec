#include "net/tls_policy.h"

#include <openssl/ssl.h>

namespace net {

namespace {

// ECDHE key exchange with GCM or ChaCha20-Poly1305: no static RSA key exchange
// (no forward secrecy) and no CBC suites, best first. TLS 1.3's own suites are
// all of that kind already.
constexpr const char* tls12Suites =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

}  // namespace

bool ApplyServerTLSPolicy(ssl_ctx_st* context, TLSVersion minimum) {
  // Older protocol versions have known weaknesses; every current client speaks 1.2.
  SSL_CTX_set_min_proto_version(context, minimum == TLSVersion::TLS13 ? TLS1_3_VERSION : TLS1_2_VERSION);
  SSL_CTX_set_options(context, SSL_OP_CIPHER_SERVER_PREFERENCE);
  return SSL_CTX_set_cipher_list(context, tls12Suites) == 1;
}

}  // namespace net
