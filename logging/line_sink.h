#pragma once
// Where the protocol libraries' diagnostic lines go. Those libraries sit below
// the service's logger, so the program installs a sink that writes through it
// (and so to the system log and the journal too). Without one, as in tests and
// tools, a line goes to standard error after the local date and time.
#include <string_view>

namespace veyrun {
class Logger;
}

namespace veyrun::logging {

class LineSink {
 public:
  virtual ~LineSink() = default;
  // One line, without a line feed. Called from any thread.
  virtual void Write(std::string_view line) = 0;
  // The same for a line that needs the operator's attention (a WARNING).
  virtual void Warn(std::string_view line) { Write(line); }
};

// The service's logger as a sink: every line at NOTICE (the libraries' lines
// were never filtered by level), named after the library that wrote it.
class LoggerLineSink final : public LineSink {
 public:
  explicit LoggerLineSink(Logger& logger) : logger_(logger) {}
  void Write(std::string_view line) override;
  void Warn(std::string_view line) override;

 private:
  Logger& logger_;
};

// Install before serving starts; the sink must outlive every later WriteLine.
// Null goes back to standard error.
void InstallLineSink(LineSink* sink);

// Sends line, a trailing line feed dropped, to the installed sink; without one
// writes "YYYY/MM/DD HH:MM:SS line" to standard error in one write, control
// characters escaped.
void WriteLine(std::string_view line);
// The same at WARNING where the sink has levels.
void WriteWarningLine(std::string_view line);

}  // namespace veyrun::logging
