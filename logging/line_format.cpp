#include "logging/detail/line_format.h"

#include <ctime>

namespace veyrun::logging {

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::CRITICAL: return "CRIT";
    case Level::ERROR: return "ERRO";
    case Level::WARNING: return "WARN";
    case Level::NOTICE: return "NOTI";
    case Level::INFO: return "INFO";
    case Level::DEBUG: return "DEBU";
  }
  return "????";
}

int SyslogSeverity(Level level) {
  switch (level) {
    case Level::CRITICAL: return 2;
    case Level::ERROR: return 3;
    case Level::WARNING: return 4;
    case Level::NOTICE: return 5;
    case Level::INFO: return 6;
    case Level::DEBUG: return 7;
  }
  return 7;
}

namespace {

// The terminal colour number of a level; INFO has none.
int colourOf(Level level) {
  switch (level) {
    case Level::CRITICAL: return 35;
    case Level::ERROR: return 31;
    case Level::WARNING: return 33;
    case Level::NOTICE: return 32;
    case Level::INFO: return -1;
    case Level::DEBUG: return 36;
  }
  return -1;
}

}  // namespace

std::string_view BareFunctionName(std::string_view s) {
  // Already bare (a __func__ such as "Bind" or "operator()").
  if (s.find_first_of(" :") == std::string_view::npos) return s;
  // g++ appends the template arguments of a specialisation: "... [with T = int]".
  if (auto with = s.find(" [with "); with != std::string_view::npos) s = s.substr(0, with);
  // The parameter list is the parenthesised group that closes last.
  auto close = s.rfind(')');
  if (close == std::string_view::npos) return s;
  int depth = 0;
  size_t open = std::string_view::npos;
  for (size_t i = close + 1; i-- > 0;) {
    if (s[i] == ')') ++depth;
    if (s[i] == '(' && --depth == 0) {
      open = i;
      break;
    }
  }
  if (open == std::string_view::npos || open == 0) return s;
  // Back over the name (and its own template arguments) to the scope or return type.
  size_t end = open;
  size_t i = open;
  int angle = 0;
  while (i > 0) {
    char c = s[i - 1];
    if (c == '>') ++angle;
    else if (c == '<' && angle > 0) --angle;
    else if (angle == 0 && (c == ' ' || c == ':' || c == '*' || c == '&')) break;
    --i;
  }
  std::string_view name = s.substr(i, end - i);
  if (name.starts_with("<lambda")) return "lambda";
  // "foo<int>" reads as "foo".
  if (auto lt = name.find('<'); lt != std::string_view::npos && lt > 0) name = name.substr(0, lt);
  return name;
}

std::string FormatLine(Level level, bool color, std::chrono::system_clock::time_point when,
                       std::string_view function, uint64_t sequence, std::string_view message) {
  using namespace std::chrono;
  const auto secs = time_point_cast<seconds>(when);
  const auto micros = duration_cast<microseconds>(when - secs).count();
  const std::time_t t = system_clock::to_time_t(secs);
  std::tm local{};
  localtime_r(&t, &local);

  std::string line;
  line.reserve(48 + function.size() + message.size());
  const int colour = colourOf(level);
  if (color && colour >= 0) fmt::format_to(std::back_inserter(line), "\x1b[{}m", colour);
  fmt::format_to(std::back_inserter(line), "{:02}:{:02}:{:02}.{:06} {} \u25b6 {} {:03x}",
                 local.tm_hour, local.tm_min, local.tm_sec, micros, function, LevelName(level),
                 sequence);
  if (color) line += "\x1b[0m";
  line += ' ';
  line += message;
  return line;
}

}  // namespace veyrun::logging
