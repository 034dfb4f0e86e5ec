/*
 * Keeps deadlines in a vector where an entry's ID is firstID_ plus its index, so finish finds it
 * by subtraction. start asks for the timer only when none is armed, and fired then rearms it, lets
 * it rest or declares expiry.
 */
#include "ldap/client/detail/operation_deadlines.h"

namespace ldap {

namespace {
// Finished entries at the front are forgotten in batches of at least this many
// (or all at once when none is left running), so the list keeps its room.
constexpr size_t compactAfter = 64;
}  // namespace

operationDeadlines::started operationDeadlines::start(clock::duration timeout) {
  std::lock_guard lock(mutex_);
  started out;
  out.id = firstID_ + entries_.size();
  out.deadline = clock::now() + timeout;
  entries_.push_back(entry{out.deadline, false});
  // Once a deadline has expired, no later start arms the timer again.
  if (!armed_ && !expiredAt_) {
    armed_ = true;
    out.arm = out.deadline;
  }
  return out;
}

void operationDeadlines::finish(uint64_t id) {
  std::lock_guard lock(mutex_);
  // An ID below firstID_ was already dropped; testing that first keeps the unsigned subtraction
  // from wrapping.
  if (id < firstID_ || id - firstID_ >= entries_.size()) return;
  entries_[id - firstID_].finished = true;
  dropFinished();
}

void operationDeadlines::dropFinished() {
  while (head_ < entries_.size() && entries_[head_].finished) ++head_;
  if (head_ == entries_.size()) {
    firstID_ += entries_.size();
    entries_.clear();
    head_ = 0;
  } else if (head_ >= compactAfter && head_ * 2 >= entries_.size()) {
    // With 64 finished of 128, the 64 left move to the front and firstID_ grows by 64, so their
    // IDs still match.
    entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(head_));
    firstID_ += head_;
    head_ = 0;
  }
}

operationDeadlines::next operationDeadlines::fired(clock::time_point now) {
  std::lock_guard lock(mutex_);
  dropFinished();
  next out;
  if (head_ == entries_.size()) {
    armed_ = false;
    return out;
  }
  const clock::time_point oldest = entries_[head_].deadline;
  if (oldest <= now) {
    armed_ = false;
    expiredAt_ = now;
    out.expire = true;
    return out;
  }
  out.armAt = oldest;
  return out;
}

bool operationDeadlines::expired(clock::time_point deadline) const {
  std::lock_guard lock(mutex_);
  return expiredAt_ && deadline <= *expiredAt_;
}

}  // namespace ldap
