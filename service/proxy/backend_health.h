#pragma once
// Whether a backend can answer right now, for the web API's /healthz (a load
// balancer takes an instance out of rotation while it says no).
namespace veyrun {

class backendHealth {
 public:
  virtual ~backendHealth() = default;
  // The proxy backend: true while at least one upstream server is up.
  [[nodiscard]] virtual bool Healthy() const = 0;
};

}  // namespace veyrun
