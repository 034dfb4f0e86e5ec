#pragma once
// Accepting connections without giving up when the system runs short.
#include <chrono>
#include <functional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/expected.h"

namespace net {

// Accepts connections on one acceptor. A failed accept is reported and waited
// out before the next try, 5 ms doubling up to 1 s and back to 5 ms after a
// success: typically the process is out of descriptors and must wait for
// connections to end. Use from one coroutine at a time.
//
// One descriptor is kept in reserve: when the process is out of them, the
// reserve is closed to accept the waiting connection and close it at once (it
// would otherwise wait unanswered in the backlog), onRefused is told, and
// accepting goes on without a back-off.
class Acceptor {
 public:
  // onFailure sees every other failed accept; returning false ends accepting with it.
  using FailureHandler = std::function<bool(const boost::system::error_code&)>;
  using RefusedHandler = std::function<void()>;

  Acceptor(boost::asio::ip::tcp::acceptor& acceptor, FailureHandler onFailure,
           RefusedHandler onRefused = {});
  ~Acceptor();
  Acceptor(const Acceptor&) = delete;
  Acceptor& operator=(const Acceptor&) = delete;

  // The next connection, its socket bound to `home`; an error once the acceptor
  // is closed, Cancel() was called, or onFailure gave up.
  [[nodiscard]] boost::asio::awaitable<base::Expected<boost::asio::ip::tcp::socket, boost::system::error_code>>
  Accept(boost::asio::any_io_executor home);
  // Ends a back-off wait at once (call on the acceptor's executor).
  void Cancel();

 private:
  boost::asio::ip::tcp::acceptor& acceptor_;
  // Accepts one waiting connection with the reserve and closes it; false when
  // there was none waiting or no reserve.
  bool refuseOne();

  FailureHandler onFailure_;
  RefusedHandler onRefused_;
  int reserve_ = -1;  // an open descriptor of /dev/null
  boost::asio::steady_timer backoff_;
  std::chrono::milliseconds delay_{0};
  bool cancelled_ = false;
};

// Accept failures that pass on their own: out of descriptors or memory, or a
// client that left before it was accepted.
[[nodiscard]] bool TemporaryAcceptError(const boost::system::error_code& ec);

}  // namespace net
