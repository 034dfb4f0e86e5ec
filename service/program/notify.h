#pragma once
// The service manager's readiness protocol: one datagram per state change, sent
// to the Unix socket named by NOTIFY_SOCKET ("@name" for an abstract socket).
// Without NOTIFY_SOCKET nothing is sent. Written by hand so that nothing links
// against the manager's own library.
#include <string>
#include <string_view>

#include "base/expected.h"

namespace veyrun {

// Sends `state` (lines such as "READY=1") to socketPath; the error text on failure.
[[nodiscard]] base::Expected<void, std::string> SendNotify(std::string_view socketPath,
                                                           std::string_view state);

// SendNotify to $NOTIFY_SOCKET when set; a failure is logged at WARNING once.
void NotifyServiceManager(std::string_view state);

// "RELOADING=1" with the monotonic timestamp the manager wants beside it.
[[nodiscard]] std::string ReloadingState();

}  // namespace veyrun
