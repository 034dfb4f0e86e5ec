/*
 * Turns the [Frontend] settings into the limits and the bind throttle handed to the LDAP server.
 * ConfiguredLimits first raises the process's descriptor limit, then passes the result to
 * FrontendLimits, which does only arithmetic and reports through lowered whether a warning is due.
 * The order matters: computed from the old soft limit, MaxConnections could be cut without need.
 */
#include "service/program/frontend_limits.h"

#include "logging/logging.h"
#include "service/statistics/service_maps.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>

#ifdef __APPLE__
#include <climits>  // OPEN_MAX: macOS refuses a soft limit above it
#endif

namespace veyrun {

uint64_t RaiseDescriptorLimit() {
  rlimit lim{};
  // With the limit unreadable, 1024 is assumed, which leaves room for 448 connections.
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
  rlim_t want = lim.rlim_max;
#ifdef __APPLE__
  want = std::min<rlim_t>(want, OPEN_MAX);
#endif
  // An unlimited hard limit is not requested, so the soft limit then stays as it is. A failed
  // setrlimit leaves lim untouched, and the old value is returned.
  if (want != RLIM_INFINITY && want > lim.rlim_cur) {
    rlimit raised = lim;
    raised.rlim_cur = want;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  return lim.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(lim.rlim_cur);
}

ldap::ConnectionLimits FrontendLimits(const configFrontend& fe, uint64_t descriptorLimit,
                                      bool& lowered) {
  ldap::ConnectionLimits limits;
  limits.MaxMessageSizeBeforeBind =
      static_cast<size_t>(std::min<uint64_t>(fe.MaxMessageSizeBeforeBind, SIZE_MAX));
  limits.MessageTimeout = fe.MessageTimeout;
  limits.HandshakeTimeout = fe.HandshakeTimeout;
  limits.IdleTimeout = fe.IdleTimeout;
  limits.BoundIdleTimeout = fe.BoundIdleTimeout;
  // A limit of 1024 leaves 1024 - 576 = 448. At 576 or below the unsigned subtraction would wrap
  // or give 0, so one connection is allowed instead.
  const uint64_t room = descriptorLimit > reservedDescriptors ? descriptorLimit - reservedDescriptors : 1;
  const uint64_t connections = std::min(fe.MaxConnections, room);
  lowered = connections < fe.MaxConnections;
  limits.MaxConnections = static_cast<size_t>(std::min<uint64_t>(connections, SIZE_MAX));
  return limits;
}

ldap::ConnectionLimits ConfiguredLimits(const configFrontend& fe) {
  bool lowered = false;
  const uint64_t descriptors = RaiseDescriptorLimit();
  ldap::ConnectionLimits limits = FrontendLimits(fe, descriptors, lowered);
  if (lowered)
    log.Warning("MaxConnections lowered to {} to fit the limit of {} open files", limits.MaxConnections,
                descriptors);
  return limits;
}

std::shared_ptr<ldap::BindThrottle> ConfiguredThrottle(const configFrontend& fe) {
  ldap::BindThrottleSettings settings;
  settings.MaxFailures = fe.MaxBindFailures;
  settings.Window = fe.BindFailureWindow;
  auto throttle = std::make_shared<ldap::BindThrottle>(settings);
  throttle->CountThrottledInto(stats_frontend().CounterFor("bind_throttled"));
  return throttle;
}

}  // namespace veyrun
