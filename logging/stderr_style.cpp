/*
 * Picks colour or priority prefix for a descriptor by comparing the file it is open on with the
 * journal's device and inode, and by asking whether it is a terminal; the two are never both on.
 */
#include "logging/stderr_style.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace veyrun::logging {
namespace {

bool isJournal(int fd, std::string_view journalStream) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  return journalStream == fmt::format("{}:{}", static_cast<unsigned long long>(st.st_dev),
                                      static_cast<unsigned long long>(st.st_ino));
}

}  // namespace

StderrStyle DetectStderrStyle(int fd, std::optional<std::string_view> journalStream) {
  StderrStyle style;
  style.PriorityPrefix = journalStream && isJournal(fd, *journalStream);
  style.Color = !style.PriorityPrefix && ::isatty(fd) == 1;
  return style;
}

}  // namespace veyrun::logging
