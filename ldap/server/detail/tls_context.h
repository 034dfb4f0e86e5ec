#pragma once
// The server's TLS settings, shared by LDAPS listeners and StartTLS.
#include <memory>
#include <string>

#include "ldap/error.h"
#include "net/tls_policy.h"

namespace boost::asio::ssl {
class context;
}

namespace ldap {

// One certificate (chain) and its key from PEM files; `minimum` or later, no client
// certificate asked for. An error when either file cannot be loaded or they do not
// belong together.
[[nodiscard]] Result<std::shared_ptr<boost::asio::ssl::context>> loadKeyPair(
    const std::string& certFile, const std::string& keyFile, net::TLSVersion minimum = net::TLSVersion::TLS12);

}  // namespace ldap
