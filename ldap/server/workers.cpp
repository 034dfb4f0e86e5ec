/*
 * Runs a fixed set of io_contexts, each on its own thread, and hands them out in turn.
 */
#include "ldap/server/detail/workers.h"

#include <algorithm>

namespace ldap {

WorkerPool::WorkerPool(unsigned threads) {
  // Zero threads still gives one worker, so the modulo in Next never divides by zero.
  workers_.reserve(std::max(threads, 1u));
  for (unsigned i = 0; i < std::max(threads, 1u); ++i) {
    auto worker = std::make_unique<Worker>();
    boost::asio::io_context& io = worker->io;
    worker->thread = std::thread([&io] { io.run(); });
    workers_.push_back(std::move(worker));
  }
}

WorkerPool::~WorkerPool() { Stop(); }

boost::asio::io_context& WorkerPool::Next() {
  return workers_[next_.fetch_add(1, std::memory_order_relaxed) % workers_.size()]->io;
}

void WorkerPool::Stop() {
  for (auto& worker : workers_) {
    worker->work.reset();
    worker->io.stop();
  }
  // Joining waits until every context has been told to stop, so the threads wind down together.
  for (auto& worker : workers_) {
    if (worker->thread.joinable()) worker->thread.join();
  }
}

}  // namespace ldap
