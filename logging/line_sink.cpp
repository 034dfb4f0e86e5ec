/*
 * Routes diagnostic lines to the installed sink or, when there is none, to standard error with the
 * local date and time. WriteLine and WriteWarningLine share deliver, which reads the installed
 * pointer afresh for each line. LoggerLineSink passes lines on to the service's logger.
 */
#include "logging/line_sink.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <string>

#include "logging/escape.h"
#include "logging/logging.h"

namespace veyrun::logging {
namespace {

std::atomic<LineSink*> installed{nullptr};

void writeDatedLine(std::string_view line) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char prefix[32];
  const size_t n = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);
  std::string text(prefix, n);
  text.append(EscapeControls(line));
  text.push_back('\n');
  // One write per line, so lines from concurrent connections do not interleave.
  std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace

void LoggerLineSink::Write(std::string_view line) { logger_.Write(Level::NOTICE, "ldap", line); }

void LoggerLineSink::Warn(std::string_view line) { logger_.Write(Level::WARNING, "ldap", line); }

// Release here pairs with the acquire in deliver: a thread that sees the pointer also sees the
// sink fully built.
void InstallLineSink(LineSink* sink) { installed.store(sink, std::memory_order_release); }

namespace {

void deliver(std::string_view line, bool warning) {
  // Left in place, the line feed would come out as a visible \x0a on standard error.
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (LineSink* sink = installed.load(std::memory_order_acquire)) {
    if (warning)
      sink->Warn(line);
    else
      sink->Write(line);
    return;
  }
  writeDatedLine(line);
}

}  // namespace

void WriteLine(std::string_view line) { deliver(line, false); }

void WriteWarningLine(std::string_view line) { deliver(line, true); }

}  // namespace veyrun::logging
