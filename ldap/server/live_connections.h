#pragma once
// The connections a server is serving, so that a graceful stop can close the idle
// ones at once and let the busy ones finish the operation they are in.
//
// A connection is busy from the moment a whole message has been read until its
// reply is written. Once stopping has begun, a connection that is not busy is
// closed, one that is busy ends after its reply, and one that registers is closed
// at once.
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "ldap/server/transport.h"

namespace ldap {

class LiveConnections {
 public:
  struct Slot {
    explicit Slot(const std::shared_ptr<Transport>& t) : transport(t) {}
    // Weak: a connection whose coroutine is destroyed unfinished (its context
    // stopped) takes its transport with it, and the slot only expires.
    std::weak_ptr<Transport> transport;
    std::atomic<bool> busy{false};
    void Close() const;
  };

  // Registers a connection; after stopping has begun its transport is closed at once.
  [[nodiscard]] std::shared_ptr<Slot> Add(const std::shared_ptr<Transport>& transport);
  void Remove(const std::shared_ptr<Slot>& slot);

  // Called with a whole message in hand: false when stopping has begun and the
  // message must not be handled.
  [[nodiscard]] bool BeginOperation(Slot& slot);
  // Called after the reply: false when stopping has begun and the connection should end.
  [[nodiscard]] bool EndOperation(Slot& slot);

  // Closes every connection that is not busy; the busy ones end by themselves.
  void BeginStop();
  // Closes every connection still registered.
  void CloseAll();
  // The connections registered whose transport still exists.
  [[nodiscard]] size_t Count() const;
  [[nodiscard]] bool Stopping() const { return stopping_.load(); }

 private:
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::unordered_set<std::shared_ptr<Slot>> slots_;
};

}  // namespace ldap
