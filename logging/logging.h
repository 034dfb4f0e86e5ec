#pragma once
// The service's leveled logger (module "veyrun"): standard error, optionally
// also the system log. The protocol libraries' lines reach it through the line
// sink the program installs (line_sink.h).
//
// A caller may rely on:
// - six levels; a line is written when its level is at least as severe as the
//   threshold (NOTICE, or DEBUG after SetDebug(true)), on every output;
// - every call counts in the sequence number, written or not;
// - the coloured line "\e[Nm15:04:05.000000 func ▶ LEVL 00a\e[0m message" until
//   the system log is enabled, then the plain "15:04:05.000000 func ▶ LEVL 00a message";
// - with the priority prefix on, each line on standard error starts with its
//   syslog priority, "<5>" for NOTICE (the system log copy has none);
// - one line is one write(2) on standard error, so concurrent lines never mix;
// - control characters in a message (from peers' DNs, filters, paths) are written
//   as \xNN, so one call is one line; only Fatalf, whose texts come from the
//   operator's own configuration and command line, keeps them;
// - WARNING lines alike but for a peer's port are collapsed (repeated_lines.h):
//   the first written, then one per 10 s with the count held back since;
//   WriteHeldBack() writes the counts a flood that stopped left behind;
// - Fatalf logs at CRITICAL and ends the process with status 1.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "base/expected.h"

namespace veyrun {

enum class Level { CRITICAL = 0, ERROR, WARNING, NOTICE, INFO, DEBUG };

// A format string together with the function that logs it (the line format
// names it). __builtin_FUNCTION is the caller's __func__ in both g++ and
// clang 14, which has no std::source_location.
template <class... Args>
struct LogFormat {
  fmt::format_string<Args...> format;
  const char* function;
  template <class S>
  consteval LogFormat(const S& s, const char* f = __builtin_FUNCTION()) : format(s), function(f) {}
};

namespace logging {
class SyslogWriter;
class RepeatedLines;
}

class Logger {
 public:
  // stderrFd: where the standard-error output writes (tests pass a file).
  explicit Logger(int stderrFd = 2);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Threshold: NOTICE by default, DEBUG when debug is on. Holds for every output.
  void SetDebug(bool debug);
  // Also send every written line to the local system log, with the matching
  // severity, and switch to the plain line format. Tries socketPaths in order
  // (the platform's usual ones when empty). Returns the error text when no
  // system log can be reached; the logger is then unchanged.
  [[nodiscard]] base::Expected<void, std::string> EnableSyslog(std::vector<std::string> socketPaths = {});
  // Coloured (the start-up default) or plain line format.
  void SetColor(bool color);
  // Starts each standard-error line with "<N>", N its syslog severity.
  void SetPriorityPrefix(bool prefix);

  // Counts the call, and writes the line when the level passes the threshold.
  // function: the caller's name, bare or as a compiler's pretty function text.
  void Write(Level level, std::string_view function, std::string_view message);
  [[nodiscard]] bool Enabled(Level level) const;
  // Writes, for each kind of WARNING line held back for 10 s, the last one and
  // how many more; call about every 10 s.
  void WriteHeldBack();

#define VEYRUN_LOG_LEVEL(Name, LevelValue)                                              \
  template <class... Args>                                                              \
  void Name(LogFormat<std::type_identity_t<Args>...> f, Args&&... args) {               \
    const uint64_t seq = nextSequence();                                                \
    if (Enabled(LevelValue))                                                            \
      emit(LevelValue, f.function, seq, fmt::format(f.format, std::forward<Args>(args)...)); \
  }
  VEYRUN_LOG_LEVEL(Critical, Level::CRITICAL)
  VEYRUN_LOG_LEVEL(Error, Level::ERROR)
  VEYRUN_LOG_LEVEL(Warning, Level::WARNING)
  VEYRUN_LOG_LEVEL(Notice, Level::NOTICE)
  VEYRUN_LOG_LEVEL(Info, Level::INFO)
  VEYRUN_LOG_LEVEL(Debug, Level::DEBUG)
#undef VEYRUN_LOG_LEVEL

  // Logs at CRITICAL and ends the process with status 1.
  template <class... Args>
  [[noreturn]] void Fatalf(LogFormat<std::type_identity_t<Args>...> f, Args&&... args) {
    fatal(f.function, fmt::format(f.format, std::forward<Args>(args)...));
  }

 private:
  uint64_t nextSequence();
  // escape: control characters of the message written as \xNN (see escape.h);
  // collapse: a WARNING line goes through repeats_ first.
  void emit(Level level, std::string_view function, uint64_t seq, std::string_view message,
            bool escape = true, bool collapse = true);
  [[noreturn]] void fatal(std::string_view function, std::string_view message);

  const int stderrFd_;
  std::atomic<uint64_t> sequence_{0};
  std::atomic<int> threshold_{static_cast<int>(Level::NOTICE)};
  std::atomic<bool> color_{true};
  std::atomic<bool> priorityPrefix_{false};
  std::mutex syslogMutex_;  // guards syslog_ (the socket may be reopened)
  std::unique_ptr<logging::SyslogWriter> syslog_;
  std::unique_ptr<logging::RepeatedLines> repeats_;  // WARNING lines only
};

// The process-wide service logger.
extern Logger log;

}  // namespace veyrun
