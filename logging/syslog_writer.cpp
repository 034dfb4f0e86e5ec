/*
 * Delivers log lines to a local syslog daemon over a Unix socket. Open tries each path as a
 * datagram and then as a stream socket, and the writer keeps the path and type that worked so that
 * Send can reconnect to the same place. Send builds the header, sends without blocking and gives
 * the line up when its second try fails too. Nothing here takes a lock and Send may replace the
 * descriptor, so callers must serialise their calls.
 */
#include "logging/detail/syslog_writer.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>

#include <fmt/format.h>

#ifdef __linux__
extern char* program_invocation_short_name;  // glibc
#endif

// Linux spells "no SIGPIPE" per call, macOS per socket (SO_NOSIGPIPE below).
#ifndef MSG_NOSIGNAL
#define MSG_NOSIGNAL 0
#endif

namespace veyrun::logging {

namespace {

int connectUnix(const std::string& path, int type) {
  sockaddr_un addr{};
  // The copy below includes the terminating NUL, so a path exactly as long as sun_path is refused
  // too.
  if (path.size() >= sizeof(addr.sun_path)) return -1;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, type, 0);
  if (fd < 0) return -1;
#ifdef SO_NOSIGPIPE
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string programName() {
#ifdef __linux__
  if (program_invocation_short_name && *program_invocation_short_name)
    return program_invocation_short_name;
#else
  if (const char* name = getprogname()) return name;
#endif
  return "veyrun";
}

}  // namespace

std::vector<std::string> SyslogWriter::DefaultPaths() {
  return {"/dev/log", "/var/run/syslog", "/var/run/log"};
}

base::Expected<SyslogWriter, std::string> SyslogWriter::Open(
    const std::vector<std::string>& socketPaths, int facility, std::string tag) {
  if (tag.empty()) tag = programName();
  for (const auto& path : socketPaths) {
    for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
      int fd = connectUnix(path, type);
      if (fd >= 0) return SyslogWriter(fd, type == SOCK_STREAM, path, facility, std::move(tag));
    }
  }
  return base::unexpected(std::string("Unix syslog delivery error"));
}

SyslogWriter::SyslogWriter(int fd, bool stream, std::string path, int facility, std::string tag)
    : fd_(fd), stream_(stream), path_(std::move(path)), facility_(facility), tag_(std::move(tag)) {}

// The source is left with -1, so its destructor does not close the descriptor that now belongs
// here.
SyslogWriter::SyslogWriter(SyslogWriter&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      stream_(other.stream_),
      path_(std::move(other.path_)),
      facility_(other.facility_),
      tag_(std::move(other.tag_)) {}

SyslogWriter::~SyslogWriter() {
  if (fd_ >= 0) ::close(fd_);
}

bool SyslogWriter::reconnect() {
  if (fd_ >= 0) ::close(fd_);
  // A failure leaves -1 in fd_, so the next Send skips its first try and goes straight to
  // reconnecting.
  fd_ = connectUnix(path_, stream_ ? SOCK_STREAM : SOCK_DGRAM);
  return fd_ >= 0;
}

void SyslogWriter::Send(int severity, std::string_view line) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &local);
  // Severity takes the low three bits and the facility the rest: facility 0 with severity 5 gives
  // <5>, facility 8 gives <13>.
  std::string msg = fmt::format("<{}>{} {}[{}]: {}", (facility_ & ~7) | (severity & 7), stamp,
                                tag_, static_cast<long>(::getpid()), line);
  // A full queue drops the line rather than stall the caller (MSG_DONTWAIT).
  // A stream socket needs a delimiter between messages.
  if (stream_ && (msg.empty() || msg.back() != '\n')) msg += '\n';
  // A failed or short first send reconnects and sends the message again from its start, which
  // picks up a daemon that was restarted.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (fd_ >= 0 && ::send(fd_, msg.data(), msg.size(), MSG_NOSIGNAL | MSG_DONTWAIT) == static_cast<ssize_t>(msg.size()))
      return;
    if (attempt == 0 && !reconnect()) return;
  }
}

}  // namespace veyrun::logging
