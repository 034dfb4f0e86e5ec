// Client TLS settings: trust store, SNI and host-name verification.
#include <openssl/ssl.h>

#include "ldap/client/detail/conn_state.h"

namespace ldap {

Result<std::shared_ptr<asio::ssl::context>> makeTLSContext(const TLSConfig& config) {
  if (config.Context) return config.Context;
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  error_code ec;
  if (config.CAFile.empty()) {
    context->set_default_verify_paths(ec);
  } else {
    context->load_verify_file(config.CAFile, ec);
  }
  // A trust store that failed to load does not matter when verification is off, since
  // configureTLSStream then sets verify_none.
  if (ec && !config.InsecureSkipVerify) {
    return unexpected(Error::Wrap(
        ResultNetwork, Error::Plain(fmt::format("tls: cannot load trusted CAs: {}", ec.message()))));
  }
  return context;
}

Status configureTLSStream(asio::ssl::stream<tcp::socket&>& stream, const TLSConfig& config,
                          const std::string& host) {
  const std::string& name = config.ServerName.empty() ? host : config.ServerName;
  error_code notAnAddress;
  (void)asio::ip::make_address(name, notAnAddress);
  if (notAnAddress && !SSL_set_tlsext_host_name(stream.native_handle(), name.c_str())) {
    return unexpected(Error::Wrap(ResultNetwork, Error::Plain("tls: cannot set the server name")));
  }
  if (config.InsecureSkipVerify) {
    stream.set_verify_mode(asio::ssl::verify_none);
  } else {
    // verify_peer checks the chain and the callback checks the name. Both are set on the stream,
    // so connections sharing one Context can differ, and upgradeStream must call this before the
    // handshake.
    stream.set_verify_mode(asio::ssl::verify_peer);
    stream.set_verify_callback(asio::ssl::host_name_verification(name));
  }
  return Ok{};
}

}  // namespace ldap
