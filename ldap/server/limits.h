#pragma once
// What one client may cost the server: message sizes before it has bound, the
// time it may take to send a message or finish the TLS handshake, how long it
// may stay idle, and how many connections are served at once.
#include <chrono>
#include <cstddef>

#include "ber/read.h"

namespace ldap {

// Largest message accepted once bound (Server::MaxMessageSize).
inline constexpr size_t DefaultMaxMessageSize = ber::DefaultMaxElementSize;

struct ConnectionLimits {
  // Largest message accepted before a successful bind with a non-empty DN
  // (Server::MaxMessageSize applies after it, and caps this one).
  size_t MaxMessageSizeBeforeBind = 256 * 1024;
  // A message must arrive whole within this time of its first octet.
  std::chrono::milliseconds MessageTimeout{30'000};
  // A TLS connection must finish its handshake within this time of being accepted.
  std::chrono::milliseconds HandshakeTimeout{10'000};
  // A connection that waits this long for its next message is closed; 0 = never.
  std::chrono::milliseconds IdleTimeout{120'000};       // not bound
  std::chrono::milliseconds BoundIdleTimeout{0};        // bound with a non-empty DN
  // Connections served at once; one more is accepted and closed at once, so it
  // never waits unanswered in the listen backlog.
  size_t MaxConnections = 10'000;
};

}  // namespace ldap
