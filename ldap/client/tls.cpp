// Client TLS settings: trust store, SNI and host-name verification.
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "ldap/client/detail/conn_state.h"

namespace ldap {

// A context supplied by the caller is returned as it is, before any trust store is loaded;
// otherwise each call makes a new one.
Result<std::shared_ptr<asio::ssl::context>> makeTLSContext(const TLSConfig& config) {
  if (config.Context) return config.Context;
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  error_code ec;
  if (config.CAFile.empty()) {
    context->set_default_verify_paths(ec);
  } else {
    context->load_verify_file(config.CAFile, ec);
  }
  // A trust store that fails to load matters only when certificates are checked, so the error is
  // passed over under InsecureSkipVerify.
  if (ec && !config.InsecureSkipVerify) {
    return unexpected(Error::Wrap(
        ResultNetwork, Error::Plain(fmt::format("tls: cannot load trusted CAs: {}", ec.message()))));
  }
  return context;
}

// Sets up the TLS session but does not run the handshake. The caller does that next, since the
// server name and the checks must be in place before it starts.
Status beginClientTLS(net::Stream& stream, asio::ssl::context& context, const TLSConfig& config,
                      const std::string& host) {
  SSL* ssl = stream.BeginTLS(context.native_handle(), net::TlsRole::Client);
  if (ssl == nullptr) return unexpected(Error::Wrap(ResultNetwork, Error::Plain("tls: out of memory")));
  const std::string& name = config.ServerName.empty() ? host : config.ServerName;
  // The parse serves only as a test: an error means the name is a host name, which goes into SNI
  // and is matched as DNS.
  error_code notAnAddress;
  (void)asio::ip::make_address(name, notAnAddress);
  if (notAnAddress && !SSL_set_tlsext_host_name(ssl, name.c_str())) {
    return unexpected(Error::Wrap(ResultNetwork, Error::Plain("tls: cannot set the server name")));
  }
  if (config.InsecureSkipVerify) {
    // Set on this session rather than on the context, which other connections may share.
    SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
    return Ok{};
  }
  // An address is matched against the certificate's IP entries, a name
  // against its DNS names (RFC 6125).
  X509_VERIFY_PARAM* checks = SSL_get0_param(ssl);
  const int named = notAnAddress ? X509_VERIFY_PARAM_set1_host(checks, name.c_str(), name.size())
                                 : X509_VERIFY_PARAM_set1_ip_asc(checks, name.c_str());
  if (named != 1) return unexpected(Error::Wrap(ResultNetwork, Error::Plain("tls: cannot set the server name")));
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  return Ok{};
}

}  // namespace ldap
