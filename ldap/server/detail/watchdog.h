#pragma once
// One timer per connection that closes its transport once a deadline passes.
// Moving the deadline later only writes a field (the timer wakes at the old
// time and waits on), so the message hot path never touches the timer; only a
// deadline earlier than the armed one re-arms it.
//
// Not thread-safe: use it from the connection's executor, the one given here.
#include <chrono>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/system/error_code.hpp>

#include "ldap/server/transport.h"

namespace ldap {

class Watchdog {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Reason { None, Handshake, Idle, Message };

  Watchdog(boost::asio::any_io_executor executor, std::shared_ptr<Transport> transport);
  ~Watchdog();  // stops the timer; the transport is left as it is
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Closes the transport `after` from now for `why`; 0 means no deadline.
  void ExpireAfter(std::chrono::milliseconds after, Reason why);
  void Disarm() { ExpireAfter(std::chrono::milliseconds(0), Reason::None); }
  // Why the transport was closed, or None while no deadline has passed.
  [[nodiscard]] Reason Expired() const;

 private:
  struct State;
  static void wait(const std::shared_ptr<State>& s);
  static void onTimer(const std::shared_ptr<State>& s, const boost::system::error_code& ec);
  std::shared_ptr<State> state_;
};

}  // namespace ldap
