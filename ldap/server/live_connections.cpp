#include "ldap/server/live_connections.h"

namespace ldap {

void LiveConnections::Slot::Close() const {
  if (auto t = transport.lock()) t->Close();
}

std::shared_ptr<LiveConnections::Slot> LiveConnections::Add(
    const std::shared_ptr<Transport>& transport) {
  auto slot = std::make_shared<Slot>(transport);
  std::lock_guard lock(mutex_);
  // Checked under the lock that BeginStop takes after setting the flag, so a
  // connection registered while stopping is either closed here or swept there.
  if (stopping_.load()) slot->Close();
  slots_.insert(slot);
  return slot;
}

void LiveConnections::Remove(const std::shared_ptr<Slot>& slot) {
  std::lock_guard lock(mutex_);
  slots_.erase(slot);
}

// busy and stopping_ are written and read in opposite orders by the connection
// and by BeginStop (both sequentially consistent), so at least one side sees the
// other: a message is either refused here or its connection is left to finish.
bool LiveConnections::BeginOperation(Slot& slot) {
  slot.busy.store(true);
  return !stopping_.load();
}

bool LiveConnections::EndOperation(Slot& slot) {
  slot.busy.store(false);
  return !stopping_.load();
}

void LiveConnections::BeginStop() {
  stopping_.store(true);
  std::lock_guard lock(mutex_);
  for (const auto& slot : slots_)
    if (!slot->busy.load()) slot->Close();
}

void LiveConnections::CloseAll() {
  std::lock_guard lock(mutex_);
  for (const auto& slot : slots_) slot->Close();
}

size_t LiveConnections::Count() const {
  std::lock_guard lock(mutex_);
  size_t live = 0;
  for (const auto& slot : slots_) live += slot->transport.expired() ? 0 : 1;
  return live;
}

}  // namespace ldap
