#pragma once
// Reading the configuration: command line, local file or S3 object, checks.
#include <string>
#include <vector>

#include "base/expected.h"
#include "service/command_line.h"
#include "service/config.h"
#include "service/s3.h"

namespace veyrun {

// Loads, checks and completes the configuration named by the options; applies
// Debug to the service logger. The error text is what start-up logs after
// "Configuration file error: ". getenv supplies the S3 credentials and
// AWS_ENDPOINT_URL, and is read only for an S3 location.
[[nodiscard]] base::Expected<config, std::string> loadConfig(const CommandLine& options,
                                                            const Getenv& getenv);

// The whole of reading the configuration: parses the arguments (without the
// program name; help, version and usage errors end the process), then loadConfig
// with the process environment.
[[nodiscard]] base::Expected<config, std::string> doConfig(const std::vector<std::string>& args);

}  // namespace veyrun
