/*
 * Builds a server-side TLS context from PEM certificate and key files, stopping with an error at
 * the first step that fails. OfferStartTLS and CheckKeyPair both load through here, so they report
 * the same errors for a bad pair.
 */
#include "ldap/server/detail/tls_context.h"

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>

#include "ldap/server/key_pair.h"
#include "net/tls_policy.h"

namespace ldap {

using boost::system::error_code;

Result<std::shared_ptr<boost::asio::ssl::context>> loadKeyPair(const std::string& certFile,
                                                               const std::string& keyFile,
                                                               net::TLSVersion minimum) {
  auto context = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
  error_code ec;
  // This overload reports failure through ec instead of throwing, so ec is tested before the key
  // load reuses it.
  context->use_certificate_chain_file(certFile, ec);
  if (ec)
    return unexpected(
        Error::Plain("tls: cannot load certificate " + certFile + ": " + ec.message()));
  context->use_private_key_file(keyFile, boost::asio::ssl::context::pem, ec);
  if (ec) return unexpected(Error::Plain("tls: cannot load key " + keyFile + ": " + ec.message()));
  // Needs both files loaded: each can be valid alone and still not belong together, such as a
  // renewed certificate beside the old key.
  if (SSL_CTX_check_private_key(context->native_handle()) != 1)
    return unexpected(Error::Plain("tls: private key does not match the certificate"));
  // Idle connections give their TLS record buffers back.
  SSL_CTX_set_mode(context->native_handle(), SSL_MODE_RELEASE_BUFFERS);
  // The only place minimum takes effect; on failure the context is dropped, never returned without
  // the policy.
  if (!net::ApplyServerTLSPolicy(context->native_handle(), minimum))
    return unexpected(Error::Plain("tls: no cipher suite of the policy is available"));
  // A peer that closes without close_notify simply ends the stream.
  SSL_CTX_set_options(context->native_handle(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  return context;
}

Status CheckKeyPair(const std::string& certFile, const std::string& keyFile) {
  // The context is discarded on return; only the outcome matters.
  auto context = loadKeyPair(certFile, keyFile);
  if (!context) return unexpected(context.error());
  return Ok{};
}

}  // namespace ldap
