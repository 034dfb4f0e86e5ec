#pragma once
// The LDAP listener's limits from the [Frontend] settings, the descriptor
// limit they have to fit under, and the throttle of failed binds.
#include <cstdint>
#include <memory>

#include "ldap/server/bind_throttle.h"
#include "ldap/server/limits.h"
#include "service/config/config.h"

namespace veyrun {

// Descriptors kept free of client connections: listeners, log and system-log
// sockets, configuration and certificate files, and the web API's connections.
inline constexpr uint64_t reservedDescriptors = 64 + 512;

// Raises the soft limit on open descriptors to the hard limit and returns the
// limit then in force (unchanged where it cannot be raised).
uint64_t RaiseDescriptorLimit();

// MaxConnections is lowered, when needed, to leave reservedDescriptors of
// descriptorLimit free; `lowered` tells whether it was.
[[nodiscard]] ldap::ConnectionLimits FrontendLimits(const configFrontend& fe, uint64_t descriptorLimit,
                                                    bool& lowered);

// Start-up's form: raises the descriptor limit and logs a warning when
// MaxConnections had to be lowered.
[[nodiscard]] ldap::ConnectionLimits ConfiguredLimits(const configFrontend& fe);

// The throttle of failed binds that MaxBindFailures and BindFailureWindow ask
// for, counting "bind_throttled" in the frontend's map.
[[nodiscard]] std::shared_ptr<ldap::BindThrottle> ConfiguredThrottle(const configFrontend& fe);

}  // namespace veyrun
