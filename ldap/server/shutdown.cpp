// The graceful stop: no new connections, idle ones closed, busy ones given a
// bounded time to answer.
#include <chrono>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "ldap/server/server.h"
#include "net/use_tuple.h"

namespace ldap {

namespace {

// Connections end on their own threads; polling keeps them free of any callback
// into the stopping side.
constexpr auto pollInterval = std::chrono::milliseconds(10);
constexpr auto afterForcedClose = std::chrono::seconds(1);

boost::asio::awaitable<void> waitUntilEmpty(const LiveConnections& live,
                                            std::chrono::steady_clock::time_point deadline) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  while (live.Count() > 0 && std::chrono::steady_clock::now() < deadline) {
    timer.expires_after(pollInterval);
    co_await timer.async_wait(net::useTuple);
  }
}

}  // namespace

boost::asio::awaitable<void> Server::Shutdown(std::chrono::milliseconds grace) {
  Quit();
  live_.BeginStop();
  co_await waitUntilEmpty(live_, std::chrono::steady_clock::now() + grace);
  if (live_.Count() == 0) co_return;
  live_.CloseAll();
  co_await waitUntilEmpty(live_, std::chrono::steady_clock::now() + afterForcedClose);
}

}  // namespace ldap
