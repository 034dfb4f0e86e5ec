// The connection's watchdog: one timer for every operation under way, waiting
// for the oldest deadline (see operationDeadlines). On expiry it closes the
// connection, and each operation past its deadline fails as timed out.
#include <boost/asio/detached.hpp>

#include "ldap/client/detail/conn_state.h"

namespace ldap {

Conn::operationWatch Conn::watchOperation() {
  if (operationTimeout_ <= duration::zero() || closing_.load()) return operationWatch();
  const operationDeadlines::started started = s_->deadlines.start(operationTimeout_);
  if (started.arm) {
    // Wakes a watchdog that waits for nothing, or starts the first one.
    s_->watchdogTimer.expires_at(*started.arm);
    if (!s_->watchdogRunning) {
      s_->watchdogRunning = true;
      asio::co_spawn(s_->executor, watchdog(), asio::detached);
    }
  }
  return operationWatch(s_->deadlines, started);
}

asio::awaitable<void> Conn::watchdog() {
  auto self = shared_from_this();
  state& s = *s_;
  while (!closing_.load()) {
    auto [ec] = co_await s.watchdogTimer.async_wait(useTuple);
    if (closing_.load()) break;
    if (ec) continue;  // set for another deadline meanwhile
    const operationDeadlines::next next = s.deadlines.fired(std::chrono::steady_clock::now());
    if (next.expire) {
      co_await close();
      break;
    }
    s.watchdogTimer.expires_at(next.armAt.value_or(std::chrono::steady_clock::time_point::max()));
  }
}

}  // namespace ldap
