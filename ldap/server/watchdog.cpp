/*
 * Closes a transport once its deadline passes and remembers the reason. Moving the deadline later
 * only changes fields: the timer still wakes at the old expiry, and onTimer then waits for the new
 * one. An earlier deadline resets the timer at once. The outstanding handler shares the state,
 * which therefore outlives the Watchdog until that handler has run.
 */
#include "ldap/server/detail/watchdog.h"

#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>

namespace ldap {

struct Watchdog::State {
  State(boost::asio::any_io_executor executor, std::shared_ptr<Transport> t)
      : timer(std::move(executor)), transport(std::move(t)) {}

  boost::asio::steady_timer timer;
  std::shared_ptr<Transport> transport;
  Clock::time_point deadline = Clock::time_point::max();
  // Never later than deadline: with 10 s armed and the deadline moved to 30 s, the timer wakes at
  // 10 and is set to 30.
  Clock::time_point armed = Clock::time_point::max();
  Reason why = Reason::None;
  Reason expired = Reason::None;
  bool waiting = false;
  bool stopped = false;
};

// One wait is outstanding at a time; a re-arm cancels it and its handler waits
// again for the new expiry.
void Watchdog::onTimer(const std::shared_ptr<State>& s, const boost::system::error_code& ec) {
  s->waiting = false;
  if (s->stopped) return;
  if (ec != boost::asio::error::operation_aborted && Watchdog::Clock::now() >= s->deadline) {
    s->expired = s->why;
    s->transport->Close();
    return;
  }
  s->armed = s->deadline;
  if (s->armed != Watchdog::Clock::time_point::max()) s->timer.expires_at(s->armed);
  wait(s);
}

void Watchdog::wait(const std::shared_ptr<State>& s) {
  if (s->armed == Watchdog::Clock::time_point::max()) return;  // woken by the next re-arm
  s->waiting = true;
  s->timer.async_wait([s](const boost::system::error_code& ec) { onTimer(s, ec); });
}

Watchdog::Watchdog(boost::asio::any_io_executor executor, std::shared_ptr<Transport> transport)
    : state_(std::make_shared<State>(std::move(executor), std::move(transport))) {}

Watchdog::~Watchdog() {
  // A handler already queued can no longer be cancelled; this flag makes it return without closing
  // the transport.
  state_->stopped = true;
  state_->timer.cancel();
}

void Watchdog::ExpireAfter(std::chrono::milliseconds after, Reason why) {
  State& s = *state_;
  if (s.expired != Reason::None) return;
  // Zero or less means no deadline; a wait still running wakes once and is not renewed.
  s.deadline = after.count() > 0 ? Clock::now() + after : Clock::time_point::max();
  s.why = why;
  if (s.deadline >= s.armed) return;
  s.armed = s.deadline;
  s.timer.expires_at(s.armed);  // cancels an outstanding wait, whose handler waits again
  if (!s.waiting) wait(state_);
}

Watchdog::Reason Watchdog::Expired() const { return state_->expired; }

}  // namespace ldap
