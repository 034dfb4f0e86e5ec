#include "service/program/check_config.h"

#include <cstdint>
#include <cstdio>

#include <fmt/format.h>

#include "ldap/server/key_pair.h"
#include "logging/logging.h"
#include "service/config/do_config.h"
#include "service/config/secret_files.h"
#include "service/config_backend/config_handler.h"
#include "service/program/reload_refusals.h"
#include "service/proxy/ldap_url.h"
#include "webapi/webapi.h"

namespace veyrun {
namespace {

using Checked = base::Expected<void, std::string>;

// The texts are those the start would stop with.
Checked checkTLSFiles(const config& cfg) {
  const configFrontend& fe = cfg.Frontend;
  if (fe.TLS) {
    if (auto loaded = ldap::CheckKeyPair(fe.Cert, fe.Key); !loaded)
      return tl::unexpected("LDAP Server Failed: " + loaded.error().Text());
  } else if (!fe.Cert.empty() && !fe.Key.empty()) {
    if (auto loaded = ldap::CheckKeyPair(fe.Cert, fe.Key); !loaded)
      return tl::unexpected("StartTLS: " + loaded.error().Text());
  }
  if (cfg.API.Enabled) {
    APISettings api;
    api.Cert = cfg.API.Cert;
    api.Key = cfg.API.Key;
    api.TLS = cfg.API.TLS;
    if (auto failed = CheckTLSFiles(api)) return tl::unexpected("Error starting HTTPS server: " + *failed);
  }
  return {};
}

Checked checkBackend(const config& cfg) {
  if (cfg.Backend.Datastore == "ldap") {
    if (cfg.Backend.Servers.empty()) return tl::unexpected(std::string("No LDAP servers configured in [Backend] Servers"));
    for (const std::string& url : cfg.Backend.Servers)
      if (auto parsed = parseURL(url); !parsed) return tl::unexpected(parsed.error().Text());
    return {};
  }
  // Built as a start builds it, for what it warns about (digests, the base DN,
  // groups that contain themselves).
  const configHandler entries(cfg);
  return {};
}

// Each step refuses as the start does; what a reload alone refuses belongs
// here as a step too.
Checked checkAll(const CommandLine& options, const config& cfg) {
  if (auto checked = CheckSecretFiles(cfg, IsS3Location(options.Config) ? "" : options.Config); !checked)
    return checked;
  // A start stops when the system log cannot be reached; the check's own lines
  // then go there too, as a start's would.
  if (cfg.Syslog)
    if (auto enabled = log.EnableSyslog(); !enabled) return tl::unexpected(enabled.error());
  if (auto checked = checkTLSFiles(cfg); !checked) return checked;
  return checkBackend(cfg);
}

}  // namespace

int CheckConfiguration(const CommandLine& options) {
  auto cfg = LoadConfig(options, ProcessGetenv);
  if (!cfg) log.Fatalf("Configuration file error: {}", cfg.error());
  LogConfigWarnings(*cfg, SIZE_MAX);
  // What a reload refuses unless the running configuration has it too; what
  // changed from the running one only that process can see.
  WarnLockoutRisks(*cfg);
  if (auto checked = checkAll(options, *cfg); !checked) log.Fatalf("{}", checked.error());
  std::printf("%s: configuration OK\n", options.Config.c_str());
  return 0;
}

}  // namespace veyrun
