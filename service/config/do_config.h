#pragma once
// Reading the configuration: command line, local file or S3 object, checks.
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"
#include "service/config/command_line.h"
#include "service/config/config.h"
#include "service/config/s3.h"

namespace veyrun {

// A --config value that names an S3 object ("s3://", case-sensitive).
[[nodiscard]] bool IsS3Location(std::string_view location);

// Everything needed to fetch an S3 configuration: the checked region, the
// credentials (environment first, then -K and -S), bucket and key, and the
// AWS_ENDPOINT_URL override. Errors are the start-up texts.
struct S3Source {
  std::string Endpoint;
  std::string Region;
  S3Credentials Credentials;
  S3Location Location;
};
[[nodiscard]] base::Expected<S3Source, std::string> ResolveS3Source(const CommandLine& options,
                                                                   const Getenv& getenv);

// Loads, checks and completes the configuration named by the options; applies
// Debug to the service logger. What loads but is likely a mistake is in
// Origin.Warnings, not logged. The error text is what start-up logs after
// "Configuration file error: ". getenv supplies the S3 credentials and
// AWS_ENDPOINT_URL, and is read only for an S3 location.
[[nodiscard]] base::Expected<config, std::string> LoadConfig(const CommandLine& options,
                                                            const Getenv& getenv);

// Logs cfg.Origin.Warnings at WARNING: the first `shown`, then how many more
// (a start or reload of a large file with one slip per user stays readable).
void LogConfigWarnings(const config& cfg, size_t shown = 50);

// What start-up reads: the command line, which reloads read from again, and
// the configuration it names.
struct startupConfig {
  CommandLine Options;
  config Config;
};

// The whole of reading the configuration at start-up from the parsed command
// line: LoadConfig with the process environment, its warnings logged.
[[nodiscard]] base::Expected<startupConfig, std::string> doConfig(CommandLine options);

}  // namespace veyrun
