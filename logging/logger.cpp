/*
 * Formats leveled log lines and writes each to the system log, once enabled, and to a
 * standard-error descriptor. Write takes a sequence number first and checks the threshold after;
 * fatal skips that check. Both end in emit, which collapses repeated warnings, formats the line,
 * sends it under syslogMutex_ and then writes the descriptor without a lock. The settings are
 * atomics, so they may change while other threads log.
 */
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "logging/detail/line_format.h"
#include "logging/detail/repeated_lines.h"
#include "logging/escape.h"
#include "logging/logging.h"
#include "logging/detail/syslog_writer.h"

namespace veyrun {

Logger log;

Logger::Logger(int stderrFd)
    : stderrFd_(stderrFd), repeats_(std::make_unique<logging::RepeatedLines>()) {}
// Defined here because the header only forward-declares the types its unique_ptr members must
// destroy.
Logger::~Logger() = default;

void Logger::SetDebug(bool debug) {
  threshold_ = static_cast<int>(debug ? Level::DEBUG : Level::NOTICE);
}

void Logger::SetColor(bool color) { color_ = color; }

void Logger::SetPriorityPrefix(bool prefix) { priorityPrefix_ = prefix; }

// Lower numbers are more severe: at the NOTICE threshold (3), WARNING (2) passes and INFO (4) does
// not.
bool Logger::Enabled(Level level) const { return static_cast<int>(level) <= threshold_.load(); }

uint64_t Logger::nextSequence() { return sequence_.fetch_add(1) + 1; }

base::Expected<void, std::string> Logger::EnableSyslog(std::vector<std::string> socketPaths) {
  if (socketPaths.empty()) socketPaths = logging::SyslogWriter::DefaultPaths();
  // Facility 0 (kern) and the program's name as tag are the writer's defaults.
  auto writer = logging::SyslogWriter::Open(socketPaths, 0, "");
  if (!writer) return base::unexpected(writer.error());
  {
    std::lock_guard lock(syslogMutex_);
    syslog_ = std::make_unique<logging::SyslogWriter>(std::move(*writer));
  }
  color_ = false;
  return {};
}

void Logger::Write(Level level, std::string_view function, std::string_view message) {
  const uint64_t seq = nextSequence();
  if (Enabled(level)) emit(level, function, seq, message);
}

void Logger::WriteHeldBack() {
  // Due has just marked these kinds as written, so sending them through Admit again would hold
  // them back; hence collapse is false.
  for (const std::string& line : repeats_->Due())
    emit(Level::WARNING, "WriteHeldBack", nextSequence(), line, true, false);
}

void Logger::emit(Level level, std::string_view function, uint64_t seq, std::string_view message,
                  bool escape, bool collapse) {
  // Declared at function scope because message may become a view into it and is read until the
  // line is formatted.
  std::optional<std::string> admitted;
  if (collapse && level == Level::WARNING) {
    admitted = repeats_->Admit(message);
    if (!admitted) return;
    message = *admitted;
  }
  std::string line =
      logging::FormatLine(level, color_.load(), std::chrono::system_clock::now(),
                          logging::BareFunctionName(function), seq,
                          escape ? logging::EscapeControls(message) : std::string(message));
  {
    std::lock_guard lock(syslogMutex_);
    // Sent before the priority prefix and line feed are added, which only standard error gets.
    if (syslog_) syslog_->Send(logging::SyslogSeverity(level), line);
  }
  if (priorityPrefix_.load())
    line.insert(0, fmt::format("<{}>", logging::SyslogSeverity(level)));
  line += '\n';
  // One write per line keeps concurrent lines whole; retry only what was cut short.
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(stderrFd_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // After 60 of 100 octets are written, the next try starts at octet 60 with 40 left.
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void Logger::fatal(std::string_view function, std::string_view message) {
  // The start-up texts keep their layout (the credentials hint spans lines).
  const uint64_t seq = nextSequence();
  emit(Level::CRITICAL, function, seq, message, false);
  // Other threads may still be serving: skip static destructors, as a crash would.
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace veyrun
