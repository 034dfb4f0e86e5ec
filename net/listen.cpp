/*
 * Turns a listening address into a listening acceptor by resolving it and trying endpoints until
 * one works. Each try goes through bindAcceptor, which closes the acceptor again on failure so
 * that the next try can open it with another protocol. The lookup is synchronous and holds the
 * calling thread until it ends.
 */
#include "net/listen.h"

#include <boost/asio/ip/v6_only.hpp>

#include "net/address.h"

namespace net {

namespace {

using boost::asio::ip::tcp;
using boost::system::error_code;

// The failure's text, empty when the acceptor listens.
std::string bindAcceptor(tcp::acceptor& acceptor, const tcp::endpoint& endpoint, bool dualStack) {
  error_code ec;
  std::string step;
  acceptor.open(endpoint.protocol(), ec);
  // ec carries the first failure down the chain: later steps run only while it is clear, and only
  // a bind failure is named in the text.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec && dualStack) acceptor.set_option(boost::asio::ip::v6_only(false), ec);
  if (!ec) {
    acceptor.bind(endpoint, ec);
    if (ec) step = "bind: ";
  }
  if (!ec) acceptor.listen(tcp::socket::max_listen_connections, ec);
  if (!ec) return {};
  // Closing reports into its own code, so ec still holds the reason to return.
  error_code ignored;
  acceptor.close(ignored);
  return step + ec.message();
}

}  // namespace

base::Expected<void, std::string> Listen(tcp::acceptor& acceptor, std::string_view address) {
  auto where = SplitHostPort(address);
  if (!where) return base::unexpected("listen tcp: " + where.error());
  const std::string prefix = "listen tcp " + std::string(address) + ": ";
  tcp::resolver resolver(acceptor.get_executor());
  error_code ec;
  auto results = resolver.resolve(where->Host, where->Port, tcp::resolver::passive, ec);
  if (ec || results.empty()) return base::unexpected(prefix + "lookup: " + (ec ? ec.message() : "no address"));
  if (where->Host.empty()) {
    // With an empty host the lookup serves only to turn the port, perhaps a service name, into a
    // number.
    const unsigned short port = results.begin()->endpoint().port();
    if (bindAcceptor(acceptor, tcp::endpoint(boost::asio::ip::address_v6::any(), port), true).empty())
      return {};
    // The IPv6 failure is dropped; if this fails too, the error gives the IPv4 reason.
    const std::string why = bindAcceptor(acceptor, tcp::endpoint(boost::asio::ip::address_v4::any(), port), false);
    if (why.empty()) return {};
    return base::unexpected(prefix + why);
  }
  std::string firstFailure;
  for (bool v4 : {true, false}) {  // IPv4 first, as most clients of "localhost" expect
    for (const auto& entry : results) {
      if (entry.endpoint().address().is_v4() != v4) continue;
      const std::string why = bindAcceptor(acceptor, entry.endpoint(), false);
      if (why.empty()) return {};
      if (firstFailure.empty()) firstFailure = why;
    }
  }
  return base::unexpected(prefix + firstFailure);
}

}  // namespace net
