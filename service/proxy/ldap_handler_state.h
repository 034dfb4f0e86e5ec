#pragma once
// The insides of ldapHandler that need Asio: the monitor's hand-off and the
// shared TLS context. Only the proxy backend's own files include this.
#include <atomic>
#include <memory>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>

#include "service/proxy/ldap_handler.h"

namespace veyrun {

struct ldapHandler::state {
  explicit state(boost::asio::io_context& main) : mainContext(main), doPing(main, 0) {}
  boost::asio::io_context& mainContext;
  // No capacity: an offer succeeds only while the monitor waits for it.
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code, bool)> doPing;
  std::atomic<bool> stopped{false};
  // One context for every upstream TLS connection: the trust store is read once.
  std::shared_ptr<boost::asio::ssl::context> tls;
};

}  // namespace veyrun
