/*
 * Accepts TCP connections in a loop that outlasts failures. When the process has no descriptor
 * left, refuseOne gives up the reserve to take one waiting connection and drop it. Other failures,
 * and a refusal that did not work, go to onFailure_ and then wait out a growing delay. The
 * reserve, delay and cancelled flag carry over between calls without a lock.
 */
#include "net/accept.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <boost/asio/use_awaitable.hpp>

#include "net/use_tuple.h"

namespace net {

namespace {

constexpr std::chrono::milliseconds firstDelay{5};
constexpr std::chrono::milliseconds maxDelay{1000};

}  // namespace

using boost::asio::ip::tcp;
using boost::system::error_code;

namespace {

int openReserve() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

}  // namespace

Acceptor::Acceptor(tcp::acceptor& acceptor, FailureHandler onFailure, RefusedHandler onRefused)
    : acceptor_(acceptor),
      onFailure_(std::move(onFailure)),
      onRefused_(std::move(onRefused)),
      reserve_(openReserve()),
      backoff_(acceptor.get_executor()) {}

Acceptor::~Acceptor() {
  if (reserve_ >= 0) ::close(reserve_);
}

bool Acceptor::refuseOne() {
  if (reserve_ < 0) {
    // An earlier open failed: try to regain the reserve, but return false so that the caller
    // treats this as an ordinary failure.
    reserve_ = openReserve();
    return false;
  }
  ::close(reserve_);
  // The acceptor is non-blocking once it has been used asynchronously.
  const int fd = ::accept(acceptor_.native_handle(), nullptr, nullptr);
  if (fd >= 0) ::close(fd);
  reserve_ = openReserve();
  return fd >= 0;
}

boost::asio::awaitable<base::Expected<tcp::socket, error_code>> Acceptor::Accept(
    boost::asio::any_io_executor home) {
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(home, useTuple);
    if (!ec) {
      delay_ = std::chrono::milliseconds(0);
      co_return std::move(socket);
    }
    if (!cancelled_ && ec == boost::asio::error::no_descriptors && refuseOne()) {
      if (onRefused_) onRefused_();
      continue;
    }
    if (cancelled_ || !acceptor_.is_open() || !onFailure_(ec)) co_return base::unexpected(ec);
    // Successive failures wait 5, 10, 20, 40, 80, 160, 320, 640 and then 1000 ms, as 1280 exceeds
    // the cap.
    delay_ = delay_.count() == 0 ? firstDelay : std::min(delay_ * 2, maxDelay);
    backoff_.expires_after(delay_);
    co_await backoff_.async_wait(useTuple);
    // The wait's own error is ignored; the flag also catches a Cancel that came after the timer
    // had expired.
    if (cancelled_) co_return base::unexpected(error_code(boost::asio::error::operation_aborted));
  }
}

void Acceptor::Cancel() {
  cancelled_ = true;
  backoff_.cancel();
}

bool TemporaryAcceptError(const error_code& ec) {
  namespace error = boost::asio::error;
  // ENFILE below is the system-wide descriptor limit, no_descriptors the per-process one.
  return ec == error::no_descriptors || ec == error::no_buffer_space || ec == error::no_memory ||
         ec == error::connection_aborted || ec == error::connection_reset || ec == error::interrupted ||
         ec == error::try_again || ec == error::would_block || ec == error::no_permission ||
         ec == error_code(ENFILE, boost::system::system_category()) ||
         ec == error_code(EPROTO, boost::system::system_category());
}

}  // namespace net
