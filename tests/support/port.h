#pragma once
// Loopback ports for tests that start servers. Only 127.0.0.1 is ever used.
#include <chrono>
#include <cstdint>

#include <netinet/in.h>

namespace testsupport {

// 127.0.0.1:port, for bind and connect.
[[nodiscard]] sockaddr_in LoopbackAddress(uint16_t port);

// A TCP port on 127.0.0.1 that was free a moment ago, outside the range the
// kernel gives outgoing connections. Another process may still take it before
// the caller binds it; picked at random, that is rare.
[[nodiscard]] uint16_t FreePort();

// True once a TCP connection to 127.0.0.1:port succeeds, trying until the timeout.
[[nodiscard]] bool WaitForPort(uint16_t port, std::chrono::milliseconds timeout);

}  // namespace testsupport
