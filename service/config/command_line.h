#pragma once
// The command line: the usage text is both the help screen and the grammar.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veyrun {

inline constexpr std::string_view version = "0.1";

// 15 lines, each ending with a line feed.
extern const std::string usage;

struct CommandLine {
  std::string Config;                   // the "--config" value
  std::optional<std::string> AwsKeyID;  // -K, absent when not given
  std::optional<std::string> AwsSecretKey;  // -S, absent when not given
  std::string AwsRegion;                // -r, "us-east-1" by default
  bool Check = false;                   // --check: check the configuration, then exit
};

enum class CommandLineAction {
  Run,         // args holds the options
  Help,        // print usage to standard output, exit 0
  Version,     // print version to standard output, exit 0
  UsageError,  // print the usage lines to standard error, exit 1
};

struct ParsedCommandLine {
  CommandLineAction Action = CommandLineAction::UsageError;
  CommandLine Args;
};

// Parses the arguments without the program name. Never exits.
[[nodiscard]] ParsedCommandLine ParseCommandLine(const std::vector<std::string>& args);

// Carries out Help, Version and UsageError (printing and exiting); returns the
// options for Run.
[[nodiscard]] CommandLine ParseCommandLineOrExit(const std::vector<std::string>& args);

}  // namespace veyrun
