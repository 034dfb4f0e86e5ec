#pragma once
// Slow password hashes are verified here, off the connections' event loops:
// one thread per core, and a bound on the work waiting, so that a storm of
// binds is answered Busy instead of growing a queue without end. One pool for
// the process, kept across reloads.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

namespace veyrun {

enum class Verified { Match, NoMatch, Busy };

class VerifyPool {
 public:
  VerifyPool(size_t threads, size_t maxWaiting);

  // Runs check on a pool thread and resumes the caller on its own executor.
  // Busy without running it when maxWaiting checks are already waiting, or
  // when it is still waiting at deadline.
  [[nodiscard]] boost::asio::awaitable<Verified> Run(std::function<bool()> check,
                                                     std::chrono::steady_clock::time_point deadline);

  // The process's pool: one thread per core, 32 waiting checks per thread.
  [[nodiscard]] static VerifyPool& Shared();

 private:
  boost::asio::thread_pool threads_;
  const size_t maxWaiting_;
  std::atomic<size_t> waiting_{0};
};

}  // namespace veyrun
