#pragma once
// The TLS policy of every server side (LDAPS, StartTLS, HTTPS): TLS 1.3, or
// TLS 1.2 with forward-secret AEAD suites only, in the server's order of
// preference rather than the client's.
struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace net {

// The oldest protocol version a server side accepts.
enum class TLSVersion { TLS12, TLS13 };

// False when OpenSSL takes none of the suites (it then has none to offer).
[[nodiscard]] bool ApplyServerTLSPolicy(ssl_ctx_st* context, TLSVersion minimum = TLSVersion::TLS12);

}  // namespace net
