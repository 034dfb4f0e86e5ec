#pragma once
// How a client checks the server's certificate on a TLS connection.
#include <memory>
#include <string>

namespace boost::asio::ssl {
class context;
}

namespace ldap {

struct TLSConfig {
  // Name sent in SNI and matched against the certificate; empty: the host part of
  // the address that was dialled. An IP address is matched against the
  // certificate's IP entries and is not sent in SNI (RFC 6066 section 3).
  std::string ServerName;
  // Accept any certificate: no chain and no host-name check.
  bool InsecureSkipVerify = false;
  // PEM file of the trusted CAs; empty: the system's default trust store.
  std::string CAFile;
  // A prepared client context to share between connections (its trust store is
  // used and CAFile is ignored); null: one is made per connection.
  std::shared_ptr<boost::asio::ssl::context> Context;
};

}  // namespace ldap
