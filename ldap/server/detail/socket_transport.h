#pragma once
// Transports over accepted sockets: plain TCP and TLS (Handshake() runs the TLS
// handshake; a read before it runs it too).
#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "ldap/server/transport.h"

namespace ldap {

// The socket's executor must be a strand of its own: Close() is dispatched to it.
[[nodiscard]] std::shared_ptr<Transport> NewTcpTransport(boost::asio::ip::tcp::socket socket);
[[nodiscard]] std::shared_ptr<Transport> NewTlsTransport(boost::asio::ip::tcp::socket socket,
                                                         boost::asio::ssl::context& context);

}  // namespace ldap
