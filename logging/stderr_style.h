#pragma once
// How the service's lines look on standard error, chosen from where it leads.
#include <optional>
#include <string_view>

namespace veyrun::logging {

struct StderrStyle {
  bool Color = false;           // terminal colour codes
  bool PriorityPrefix = false;  // "<N>" syslog priority first, read by the journal
};

// Colour only on a terminal. The priority prefix when journalStream (the value
// of JOURNAL_STREAM, "device:inode") names the file fd is open on, as the
// service manager sets it when it connects standard error to the journal; an
// output redirected elsewhere inherits the variable but not the file.
[[nodiscard]] StderrStyle DetectStderrStyle(int fd, std::optional<std::string_view> journalStream);

}  // namespace veyrun::logging
