/*
 * Opens a real listener on a free loopback port, then checks that each failing address gives an
 * error naming the step that failed and leaves the acceptor closed.
 */
#include "net/listen.h"

#include <string>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "tests/support/port.h"

namespace net {
namespace {

using boost::asio::ip::tcp;

TEST(Listen, OpensOrSaysWhyNot) {
  boost::asio::io_context io;
  const std::string address = "127.0.0.1:" + std::to_string(testsupport::FreePort());
  tcp::acceptor first(io);
  // first has to stay open to the end of the test, because the "in use" row binds the same address
  // again.
  ASSERT_TRUE(Listen(first, address));
  EXPECT_TRUE(first.is_open());
  EXPECT_EQ(first.local_endpoint().address().to_string(), "127.0.0.1");

  const struct {
    const char* name;
    std::string address;
    std::string error;  // the whole text, or its start when it ends in "..."
  } cases[] = {
      {"in use", address, "listen tcp " + address + ": bind: Address already in use"},
      {"malformed", "127.0.0.1", "listen tcp: address 127.0.0.1: missing port in address"},
      {"port out of range", "127.0.0.1:70000", "listen tcp: address 127.0.0.1:70000: invalid port"},
      {"unknown host", "no-such-host.invalid:389", "listen tcp no-such-host.invalid:389: lookup: ..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tcp::acceptor acceptor(io);
    auto opened = Listen(acceptor, c.address);
    ASSERT_FALSE(opened);
    // The reason for a failed lookup is worded by the system's resolver, so only the text before
    // the dots is compared. Names under .invalid are reserved and never resolve.
    if (c.error.ends_with("..."))
      EXPECT_TRUE(opened.error().starts_with(c.error.substr(0, c.error.size() - 3))) << opened.error();
    else
      EXPECT_EQ(opened.error(), c.error);
    EXPECT_FALSE(acceptor.is_open());
  }
}

}  // namespace
}  // namespace net
