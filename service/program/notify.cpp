/*
 * Sends state changes to the service manager as single datagrams over a Unix socket.
 * NotifyServiceManager reads the socket's name from the environment and hands it to SendNotify,
 * which opens a socket, sends once and closes it again, so no connection is kept between calls. A
 * failure is logged but not passed on to the caller.
 */
#include "service/program/notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "logging/logging.h"

namespace veyrun {

base::Expected<void, std::string> SendNotify(std::string_view socketPath, std::string_view state) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The name must be shorter than sun_path, so the zeroed addr keeps a NUL after a path name.
  if (socketPath.empty() || socketPath.size() >= sizeof addr.sun_path)
    return base::unexpected(fmt::format("notify socket name of {} bytes", socketPath.size()));
  std::memcpy(addr.sun_path, socketPath.data(), socketPath.size());
  // An abstract socket's name starts with a NUL byte and is not NUL-terminated.
  if (socketPath.front() == '@') addr.sun_path[0] = '\0';
  // Counts just the name's bytes: in an abstract name trailing zeros are significant and would
  // address another socket.
  const auto length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socketPath.size());

  const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
  if (fd < 0) return base::unexpected(fmt::format("notify socket: {}", std::strerror(errno)));
  ssize_t sent;
  do {
    sent = ::sendto(fd, state.data(), state.size(), 0, reinterpret_cast<const sockaddr*>(&addr),
                    length);
  } while (sent < 0 && errno == EINTR);
  // Saved first, since close may overwrite errno.
  const int err = errno;
  ::close(fd);
  if (sent < 0) return base::unexpected(fmt::format("notify {}: {}", socketPath, std::strerror(err)));
  return {};
}

void NotifyServiceManager(std::string_view state) {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (path == nullptr || *path == '\0') return;
  static std::atomic<bool> warned{false};
  // The flag is set only on a failure, and exchange lets one thread alone log it.
  if (auto sent = SendNotify(path, state); !sent && !warned.exchange(true))
    log.Warning("Cannot notify the service manager: {}", sent.error());
}

std::string ReloadingState() {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  return fmt::format("RELOADING=1\nMONOTONIC_USEC={}",
                     std::chrono::duration_cast<std::chrono::microseconds>(now).count());
}

}  // namespace veyrun
