#pragma once
// A fixed set of io_contexts, each run by exactly one thread of its own, handed
// out in turn. A connection placed on one lives on that thread alone: its
// handlers never run concurrently and need no strand, and the threads share no
// scheduler queue or epoll set, so they do not wake or lock each other.
//
// Posting to a worker's context from any thread is safe. Stop() (also run by
// the destructor) stops every context and joins its thread; work still queued
// there is destroyed with the contexts, not run.
#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace ldap {

class WorkerPool {
 public:
  // Starts `threads` contexts and threads (at least one).
  explicit WorkerPool(unsigned threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // The next context in turn; safe from any thread.
  boost::asio::io_context& Next();
  [[nodiscard]] size_t Size() const { return workers_.size(); }
  void Stop();

 private:
  struct Worker {
    // Hint 1: one thread runs it, so asio keeps its queues thread-private.
    boost::asio::io_context io{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{
        io.get_executor()};
    std::thread thread;
  };
  std::vector<std::unique_ptr<Worker>> workers_;
  std::atomic<size_t> next_{0};
};

}  // namespace ldap
