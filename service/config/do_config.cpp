#include "service/config/do_config.h"

#include <fmt/format.h>

#include "logging/logging.h"
#include "service/config/config_check.h"
#include "service/config/config_load.h"

namespace veyrun {

namespace {

constexpr std::string_view s3Prefix = "s3://";

constexpr std::string_view credentialsMissing =
    "AWS credentials not found: must use -K and -S flags, or set these env vars:\n"
    "\texport AWS_ACCESS_KEY_ID=\"AAA...\"\n"
    "\texport AWS_SECRET_ACCESS_KEY=\"BBBB...\"\n";

LoadStatus loadFromS3(const CommandLine& options, const Getenv& getenv, config& cfg) {
  auto source = ResolveS3Source(options, getenv);
  if (!source) return tl::unexpected(source.error());
  auto object = FetchS3Object(source->Endpoint, source->Region, source->Credentials, source->Location);
  if (!object) return tl::unexpected(object.error());
  cfg.Origin.Modified = object->LastModified;
  return DecodeConfig(object->Body, cfg, options.Config);
}

}  // namespace

bool IsS3Location(std::string_view location) { return location.starts_with(s3Prefix); }

base::Expected<S3Source, std::string> ResolveS3Source(const CommandLine& options,
                                                      const Getenv& getenv) {
  // S3-compatible stores behind AWS_ENDPOINT_URL name their own regions; a name
  // it is all the same, as it goes into the request's signature parameters.
  const std::string endpoint = getenv("AWS_ENDPOINT_URL").value_or("");
  const bool regionOK = endpoint.empty() ? KnownRegion(options.AwsRegion) : RegionName(options.AwsRegion);
  if (!regionOK) return tl::unexpected(fmt::format("Invalid AWS region: {}", options.AwsRegion));
  // The environment's pair wins over the flags.
  std::optional<S3Credentials> creds = CredentialsFromEnvironment(getenv);
  if (!creds) {
    if (!options.AwsKeyID || !options.AwsSecretKey) return tl::unexpected(std::string(credentialsMissing));
    creds = S3Credentials{*options.AwsKeyID, *options.AwsSecretKey};
  }
  auto location = ParseS3Location(std::string_view(options.Config).substr(s3Prefix.size()));
  if (!location) return tl::unexpected(location.error());
  return S3Source{endpoint, options.AwsRegion, std::move(*creds),
                  std::move(*location)};
}

base::Expected<config, std::string> LoadConfig(const CommandLine& options, const Getenv& getenv) {
  config cfg;  // zero values, with [Frontend] TLS already true
  LoadStatus loaded = IsS3Location(options.Config) ? loadFromS3(options, getenv, cfg)
                                                    : DecodeConfigFile(options.Config, cfg);
  if (!loaded) return tl::unexpected(loaded.error());

  if (cfg.Debug) {
    log.SetDebug(true);
    log.Debug("Debugging enabled");
  }
  if (cfg.Backend.Datastore.empty()) cfg.Backend.Datastore = "config";
  if (cfg.Backend.Datastore != "config" && cfg.Backend.Datastore != "ldap")
    return tl::unexpected(
        fmt::format("Invalid backend {} - must be 'config' or 'ldap'.", cfg.Backend.Datastore));
  for (std::string& finding : CheckConfig(cfg)) AddWarning(cfg.Origin.Warnings, std::move(finding));
  return cfg;
}

void LogConfigWarnings(const config& cfg, size_t shown) {
  const std::vector<std::string>& warnings = cfg.Origin.Warnings;
  for (size_t i = 0; i < warnings.size() && i < shown; ++i) log.Warning("Configuration: {}", warnings[i]);
  if (warnings.size() > shown)
    log.Warning("Configuration: {} more warnings; veyrun --check lists them all", warnings.size() - shown);
}

base::Expected<startupConfig, std::string> doConfig(CommandLine options) {
  auto cfg = LoadConfig(options, ProcessGetenv);
  if (!cfg) return tl::unexpected(cfg.error());
  LogConfigWarnings(*cfg);
  return startupConfig{std::move(options), std::move(*cfg)};
}

}  // namespace veyrun
