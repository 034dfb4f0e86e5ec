/*
 * Moves a blocking check to a pool thread and brings its result back to the awaiting coroutine.
 * Run counts the check as waiting and queues it; the thread that picks it up uncounts it, then
 * runs it unless the deadline has passed. The limit therefore covers queued checks, not running
 * ones.
 */
#include "service/config_backend/verify_pool.h"

#include <sched.h>

#include <algorithm>
#include <thread>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace veyrun {

VerifyPool::VerifyPool(size_t threads, size_t maxWaiting) : threads_(threads), maxWaiting_(maxWaiting) {}

VerifyPool& VerifyPool::Shared() {
  // Never destroyed: its threads may still be hashing while the process exits.
  static VerifyPool* const pool = [] {
    // The cores this process may run on (taskset, a unit's CPUAffinity), not all the machine's.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    size_t cores = ::sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? static_cast<size_t>(CPU_COUNT(&allowed))
                                                                          : std::thread::hardware_concurrency();
    // hardware_concurrency may return 0, and the pool needs at least one thread.
    cores = std::max<size_t>(1, cores);
    return new VerifyPool(cores, 32 * cores);
  }();
  return *pool;
}

boost::asio::awaitable<Verified> VerifyPool::Run(std::function<bool()> check,
                                                 std::chrono::steady_clock::time_point deadline) {
  auto initiate = [this, deadline](auto handler, std::function<bool()> work) {
    auto home = boost::asio::get_associated_executor(handler);
    // Keeps the caller's executor from running out of work while the check is away on the pool.
    auto guard = boost::asio::make_work_guard(home);
    // Counting before comparing keeps concurrent callers from passing the limit together: with a
    // limit of 64, the one that reads 64 takes its count back and is refused.
    if (waiting_.fetch_add(1) >= maxWaiting_) {
      waiting_.fetch_sub(1);
      // Posted, because a handler must not be called from within the function that starts the
      // operation.
      boost::asio::post(home, [h = std::move(handler)]() mutable { std::move(h)(Verified::Busy); });
      return;
    }
    boost::asio::post(threads_, [this, deadline, work = std::move(work), h = std::move(handler),
                                 guard = std::move(guard)]() mutable {
      waiting_.fetch_sub(1);
      Verified result = Verified::Busy;
      // The deadline is looked at only here; a check that has begun runs to its end.
      if (std::chrono::steady_clock::now() < deadline) result = work() ? Verified::Match : Verified::NoMatch;
      auto back = guard.get_executor();
      boost::asio::post(back, [h = std::move(h), result]() mutable { std::move(h)(result); });
    });
  };
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(Verified)>(
      std::move(initiate), boost::asio::use_awaitable, std::move(check));
}

}  // namespace veyrun
