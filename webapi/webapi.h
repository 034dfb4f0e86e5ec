#pragma once
// The web status API: the status page, its assets, the statistics document at
// "/debug/vars" and the same figures for scrapers at "/metrics", over HTTP or HTTPS.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "net/tls_policy.h"

namespace boost::asio {
class io_context;
}

namespace veyrun {

// Where and how the web API serves.
struct APISettings {
  std::string Cert;  // PEM certificate chain file, for TLS
  std::string Key;   // PEM private key file, for TLS
  std::string Listen;
  std::string SecretToken;  // when set, every route asks for it
  bool TLS = false;
  bool HealthCheckOpen = false;  // "/healthz" answers without the token (load balancers)
  bool MetricsOpen = false;      // "/metrics" answers without the token (scrapers)
  net::TLSVersion TLSMinVersion = net::TLSVersion::TLS12;
};

// Limits that keep clients from holding the server up.
struct WebLimits {
  // A request's header must arrive within this time, counted from the moment the
  // server waits for it (so it is also the keep-alive idle time and, with TLS,
  // the time for the handshake).
  std::chrono::milliseconds HeaderTimeout{5'000};
  // Its body, once the header is in, within this time.
  std::chrono::milliseconds ReadTimeout{10'000};
  std::chrono::milliseconds WriteTimeout{10'000};
  size_t HeaderLimit = 16 * 1024;  // larger request headers get 431
  // Request bodies are read and dropped up to this size; past it the answer
  // closes the connection instead.
  size_t BodyDrainLimit = 256 * 1024;
  // Connections served at once. One more makes room by closing the oldest
  // connection that has not sent a complete request, or is closed itself when
  // every connection is busy; slow clients cannot keep others out that way.
  size_t MaxConnections = 512;
};

// Logs "Starting HTTP(S) server on LISTEN", opens the listener on settings.Listen
// (every address on port 80, or 443 with TLS, when empty), loads the PEM
// certificate and key for TLS, and starts accepting on io, one task per
// connection; returns once the listener is open. Every route asks for
// settings.SecretToken when it is set, except "/healthz" with HealthCheckOpen
// and "/metrics" with MetricsOpen;
// "/healthz" answers 503 while healthy() is false. When the listener cannot be opened or the
// certificate or key cannot be loaded (here), or accepting fails later, logs
// "Error starting HTTPS server: %s" or "Error starting HTTP server: %s" at
// critical level and ends the process with status 1. Keeps no reference to settings.
// For TLS, the error RunAPI would stop with for the certificate and key (the
// text after "Error starting HTTPS server: "), without a listener.
[[nodiscard]] std::optional<std::string> CheckTLSFiles(const APISettings& settings);

void RunAPI(const APISettings& settings, boost::asio::io_context& io, const WebLimits& limits = {},
            std::function<bool()> healthy = {});

}  // namespace veyrun
