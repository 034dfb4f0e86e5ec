#pragma once
// The service's leveled logger (module "veyrun"): standard error, optionally the
// system log. The LDAP library logs through its own plain logger instead.
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

namespace veyrun {

enum class Level { CRITICAL = 0, ERROR, WARNING, NOTICE, INFO, DEBUG };

// A format string together with the place that logs it (the line format names
// the calling function).
template <class... Args>
struct LogFormat {
  fmt::format_string<Args...> format;
  std::source_location where;
  template <class S>
  consteval LogFormat(const S& s, std::source_location w = std::source_location::current())
      : format(s), where(w) {}
};

class Logger {
 public:
  // Threshold: NOTICE by default, DEBUG when debug is on. Holds for every output.
  void SetDebug(bool debug);
  // Also send lines to the system log (with the matching severities).
  void EnableSyslog();
  // Plain (no colour) or coloured line format; coloured only on a terminal by default.
  void SetColor(bool color);

  // The bare name of the calling function is taken from `where`.
  void Write(Level level, const std::source_location& where, std::string_view message);
  [[nodiscard]] bool Enabled(Level level) const;

#define VEYRUN_LOG_LEVEL(Name, LevelValue)                                       \
  template <class... Args>                                                       \
  void Name(LogFormat<std::type_identity_t<Args>...> f, Args&&... args) {        \
    if (Enabled(LevelValue))                                                     \
      Write(LevelValue, f.where, fmt::format(f.format, std::forward<Args>(args)...)); \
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
    fatal(f.where, fmt::format(f.format, std::forward<Args>(args)...));
  }

 private:
  [[noreturn]] void fatal(const std::source_location& where, std::string_view message);
};

// The process-wide service logger.
extern Logger log;

}  // namespace veyrun
