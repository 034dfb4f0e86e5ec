#pragma once
// The deadlines of a connection's operations under way, for the one timer that
// watches them all. Every operation has the same time-out, so the order they
// began in is also the order they expire in: the timer only ever waits for the
// oldest one still running, and an operation that finishes marks its entry
// rather than cancelling a timer of its own. Safe from any thread.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace ldap {

class operationDeadlines {
 public:
  using clock = std::chrono::steady_clock;

  struct started {
    uint64_t id = 0;                     // for finish
    clock::time_point deadline;
    std::optional<clock::time_point> arm;  // when set, the timer must be armed for it
  };
  // Records an operation that expires after `timeout` from now.
  [[nodiscard]] started start(clock::duration timeout);
  void finish(uint64_t id);

  // What the timer does when it fires at `now`: nothing more to watch (null),
  // wait again until the oldest deadline still ahead, or, when the oldest
  // running operation is past its deadline, expire (the connection goes, and
  // every operation past its deadline by now counts as timed out).
  struct next {
    bool expire = false;
    std::optional<clock::time_point> armAt;
  };
  [[nodiscard]] next fired(clock::time_point now);

  // Whether an operation with this deadline was one that expired.
  [[nodiscard]] bool expired(clock::time_point deadline) const;

 private:
  void dropFinished();

  struct entry {
    clock::time_point deadline;
    bool finished = false;
  };
  mutable std::mutex mutex_;
  std::vector<entry> entries_;  // from firstID_ on, in the order begun
  size_t head_ = 0;            // entries before it are finished
  uint64_t firstID_ = 0;       // the id of entries_[0]
  bool armed_ = false;
  std::optional<clock::time_point> expiredAt_;
};

}  // namespace ldap
