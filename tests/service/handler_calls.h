#pragma once
// Calling a backend's handlers without a server: a client connection that
// only has an address, and an awaitable run to its end on a context of its own.
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "ldap/server/handler.h"

namespace testsupport {

class FakeConn : public ldap::ServerConn {
 public:
  explicit FakeConn(std::string address = "127.0.0.1:4242") : address_(std::move(address)) {}
  uint64_t ID() const override { return 7; }
  std::string RemoteAddress() const override { return address_; }
  void Close() override {}

 private:
  std::string address_;
};

// The context runs until the awaitable and all it started (a trip to a thread
// pool included) are done.
template <class T>
T RunToEnd(boost::asio::awaitable<T> aw) {
  boost::asio::io_context ctx;
  auto fut = boost::asio::co_spawn(ctx, std::move(aw), boost::asio::use_future);
  ctx.run();
  return fut.get();
}

}  // namespace testsupport
