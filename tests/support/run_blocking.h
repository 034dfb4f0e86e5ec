#pragma once
// Runs one client operation to completion from a thread that is not running the
// connection's io_context (a test, a benchmark):
//   auto result = testsupport::RunBlocking(io.get_executor(), conn->Search(request));
// Some other thread must be running that io_context; calling this from one of
// its own threads would wait forever on a single-threaded context.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

namespace testsupport {

template <class T>
T RunBlocking(const boost::asio::any_io_executor& executor, boost::asio::awaitable<T> operation) {
  return boost::asio::co_spawn(executor, std::move(operation), boost::asio::use_future).get();
}

}  // namespace testsupport
