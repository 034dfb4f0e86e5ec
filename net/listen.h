#pragma once
// Opening a listening socket from a listening address.
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "base/expected.h"

namespace net {

// Resolves `address` (SplitHostPort's forms) and opens, binds and listens
// `acceptor` on it. An empty host is every address: IPv6 with IPv4 mapped into
// it, or IPv4 alone where there is no IPv6. A named host tries its IPv4
// addresses first, then its IPv6 ones. Errors read "listen tcp: address ADDR:
// REASON" for a malformed address, otherwise "listen tcp ADDR: REASON"
// ("lookup: ...", "bind: ..."); the acceptor is then closed.
[[nodiscard]] base::Expected<void, std::string> Listen(boost::asio::ip::tcp::acceptor& acceptor,
                                                       std::string_view address);

}  // namespace net
