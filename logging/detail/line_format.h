#pragma once
// The pieces of a log line, kept apart from the outputs so they can be checked alone.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "logging/logging.h"

namespace veyrun::logging {

// "CRIT", "ERRO", "WARN", "NOTI", "INFO", "DEBU".
[[nodiscard]] std::string_view LevelName(Level level);
// syslog(3) severities: crit, err, warning, notice, info, debug.
[[nodiscard]] int SyslogSeverity(Level level);

// The bare function name from a compiler's pretty function text: no namespace,
// no class, no return type, no parameters ("Bind" for
// "awaitable<R> veyrun::configHandler::Bind(std::string, ...)"). A name that is
// already bare comes back unchanged.
[[nodiscard]] std::string_view BareFunctionName(std::string_view prettyFunction);

// One line without its line feed. Coloured: the level's colour, the header, the
// reset, then the message; plain: the header and the message.
[[nodiscard]] std::string FormatLine(Level level, bool color,
                                     std::chrono::system_clock::time_point when,
                                     std::string_view function, uint64_t sequence,
                                     std::string_view message);

}  // namespace veyrun::logging
