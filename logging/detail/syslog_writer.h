#pragma once
// A client of the local system log over its Unix socket, so that a missing
// syslog service is reported (syslog(3) fails silently) and tests can stand in
// for it with a socket of their own.
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"

namespace veyrun::logging {

class SyslogWriter {
 public:
  // Connects to the first socket that answers (datagram, then stream), with
  // facility `facility` and the tag `tag` (the program's name when empty).
  // The error text when none does.
  [[nodiscard]] static base::Expected<SyslogWriter, std::string> Open(
      const std::vector<std::string>& socketPaths, int facility, std::string tag);
  // The platform's usual socket paths.
  static std::vector<std::string> DefaultPaths();

  SyslogWriter(SyslogWriter&& other) noexcept;
  SyslogWriter& operator=(SyslogWriter&&) = delete;
  ~SyslogWriter();

  // Sends one message ("<PRI>Mmm dd hh:mm:ss tag[pid]: line"); reconnects once
  // when the service went away. A line that still cannot be sent is dropped:
  // logging never blocks or stops the service.
  void Send(int severity, std::string_view line);

 private:
  SyslogWriter(int fd, bool stream, std::string path, int facility, std::string tag);
  bool reconnect();

  int fd_ = -1;
  bool stream_ = false;
  std::string path_;
  int facility_ = 0;
  std::string tag_;
};

}  // namespace veyrun::logging
