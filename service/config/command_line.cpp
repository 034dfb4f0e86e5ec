/*
 * Turns the argument list into an options record, with docopt reading the usage text as its
 * grammar. Parsing reports its outcome as an action and leaves printing and exiting to a second
 * function that wraps it. That wrapper returns only for a run; help and version go to standard
 * output with status 0, a usage error to standard error with status 1.
 */
#include "service/config/command_line.h"

#include <cstdio>
#include <cstdlib>

#include <docopt/docopt.h>

namespace veyrun {

// Edits here change what the parser accepts, not just the help screen. The blank line before
// "Options:" also marks where usageSection stops.
const std::string usage =
    "veyrun: securely expose your LDAP for external auth\n"
    "\n"
    "Usage:\n"
    "  veyrun [options] -c <file|s3url>\n"
    "  veyrun -h --help\n"
    "  veyrun --version\n"
    "\n"
    "Options:\n"
    "  -c, --config <file>       Config file.\n"
    "  -K <aws_key_id>           AWS Key ID.\n"
    "  -S <aws_secret_key>       AWS Secret Key.\n"
    "  -r <aws_region>           AWS Region [default: us-east-1].\n"
    "  --check                   Check the configuration, start nothing.\n"
    "  -h, --help                Show this screen.\n"
    "  --version                 Show version.\n";

namespace {

std::optional<std::string> stringOption(const std::map<std::string, docopt::value>& parsed,
                                        const char* name) {
  auto it = parsed.find(name);
  // docopt keeps an entry for an option that was not given, holding an empty value, so finding the
  // name is not enough.
  if (it == parsed.end() || !it->second.isString()) return std::nullopt;
  return it->second.asString();
}

// The "Usage:" section alone, printed on a command line that does not fit.
std::string usageSection() {
  auto from = usage.find("Usage:");
  auto to = usage.find("\n\n", from);
  // The + 1 keeps the first of the two line feeds, so the output ends with the "veyrun --version"
  // line complete.
  return usage.substr(from, to - from + 1);
}

}  // namespace

ParsedCommandLine ParseCommandLine(const std::vector<std::string>& args) {
  ParsedCommandLine out;
  std::map<std::string, docopt::value> parsed;
  try {
    // Both exit types derive from std::exception, so their handlers must stay ahead of the general
    // one, or -h would end as a usage error.
    parsed = docopt::docopt_parse(usage, args, /*help=*/true, /*version=*/true);
  } catch (const docopt::DocoptExitHelp&) {
    out.Action = CommandLineAction::Help;
    return out;
  } catch (const docopt::DocoptExitVersion&) {
    out.Action = CommandLineAction::Version;
    return out;
  } catch (const std::exception&) {
    out.Action = CommandLineAction::UsageError;
    return out;
  }
  // "<file|s3url>" reads as an alternation in the grammar, so the parser alone
  // does not make the value of -c required.
  auto configValue = stringOption(parsed, "--config");
  if (!configValue) {
    out.Action = CommandLineAction::UsageError;
    return out;
  }
  out.Action = CommandLineAction::Run;
  out.Args.Config = *configValue;
  out.Args.AwsKeyID = stringOption(parsed, "-K");
  out.Args.AwsSecretKey = stringOption(parsed, "-S");
  // Repeats the default written in the usage text; change both together.
  out.Args.AwsRegion = stringOption(parsed, "-r").value_or("us-east-1");
  auto check = parsed.find("--check");
  out.Args.Check = check != parsed.end() && check->second.isBool() && check->second.asBool();
  return out;
}

CommandLine ParseCommandLineOrExit(const std::vector<std::string>& args) {
  ParsedCommandLine parsed = ParseCommandLine(args);
  switch (parsed.Action) {
    case CommandLineAction::Run:
      return parsed.Args;
    case CommandLineAction::Help:
      std::fputs(usage.c_str(), stdout);
      std::fflush(stdout);
      std::exit(0);
    case CommandLineAction::Version:
      // The precision bounds the print, since a string_view does not promise a terminating null.
      std::fprintf(stdout, "%.*s\n", static_cast<int>(version.size()), version.data());
      std::fflush(stdout);
      std::exit(0);
    case CommandLineAction::UsageError:
      break;
  }
  std::fputs(usageSection().c_str(), stderr);
  std::fflush(stderr);
  std::exit(1);
}

}  // namespace veyrun
