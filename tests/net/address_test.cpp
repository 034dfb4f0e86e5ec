/*
 * Splits listen addresses into host and port and compares either both parts or the exact error
 * text. Brackets are taken off an IPv6 host while its zone is kept, an empty host is allowed, and
 * a port may be a service name.
 */
#include "net/address.h"

#include <gtest/gtest.h>

namespace net {
namespace {

TEST(SplitHostPort, Forms) {
  const struct {
    const char* address;
    const char* host;
    const char* port;
  } good[] = {
      {":8080", "", "8080"},
      {"127.0.0.1:5555", "127.0.0.1", "5555"},
      {"[::1]:443", "::1", "443"},
      {"[fe80::1%eth0]:389", "fe80::1%eth0", "389"},
      {"localhost:http", "localhost", "http"},
      {"h:1", "h", "1"},
      {"h:65535", "h", "65535"},
  };
  for (const auto& c : good) {
    SCOPED_TRACE(c.address);
    auto got = SplitHostPort(c.address);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->Host, c.host);
    EXPECT_EQ(got->Port, c.port);
  }
  const std::pair<const char*, const char*> bad[] = {
      {"", "address : missing port in address"},
      {"localhost", "address localhost: missing port in address"},
      {"127.0.0.1:", "address 127.0.0.1:: missing port in address"},
      {"::1:80", "address ::1:80: too many colons in address"},
      {"[::1:80", "address [::1:80: missing ']' in address"},
      {"[::1]", "address [::1]: missing port in address"},
      {"[::1]80", "address [::1]80: missing port in address"},
      {"a]b:80", "address a]b:80: unexpected '[' in address"},
      {"h:0", "address h:0: invalid port"},
      {"h:65536", "address h:65536: invalid port"},
      {"h:0000389", "address h:0000389: invalid port"},
      {"[::1]:80:90", "address [::1]:80:90: invalid port"},
      {"h:a/b", "address h:a/b: invalid port"},
  };
  for (const auto& [address, error] : bad) {
    SCOPED_TRACE(address);
    auto got = SplitHostPort(address);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), error);
  }
}

}  // namespace
}  // namespace net
