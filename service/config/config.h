#pragma once
// The configuration record, filled once from TOML before serving and read-only after.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "ldap/server/limits.h"

namespace veyrun {

struct configAPI {
  std::string Cert;
  bool Enabled = false;
  std::string Key;
  std::string Listen;
  std::string SecretToken;  // when set, every web route asks for it
  bool TLS = false;
  bool HealthCheckOpen = false;  // /healthz answers without the token (load balancers)
};

struct configBackend {
  std::string BaseDN;
  std::string Datastore;  // "config" when empty
  bool Insecure = false;
  std::vector<std::string> Servers;
  // Proxy: TCP connect plus TLS handshake to an upstream server; 0 = none.
  std::chrono::seconds ConnectTimeout{10};
  // Proxy: one upstream bind, search or compare, request to last response; 0 = none.
  std::chrono::seconds OperationTimeout{30};
  // Proxy: encoded entries one upstream search may hold.
  uint64_t MaxSearchBytes = 64 * 1024 * 1024;
  uint64_t Reload = 0;  // seconds between checks of the S3 object for a change; 0: never
};

// The configuration counts whole seconds; the server's table holds milliseconds.
constexpr std::chrono::seconds wholeSeconds(std::chrono::milliseconds ms) {
  return std::chrono::duration_cast<std::chrono::seconds>(ms);
}
inline constexpr ldap::ConnectionLimits defaultLimits{};

struct configFrontend {
  std::vector<std::string> AllowedBaseDNs;
  std::string Cert;
  std::string Key;
  std::string Listen;
  bool TLS = true;  // the one default that is not the zero value
  // The server's own defaults (see ldap::ConnectionLimits for what each bounds).
  uint64_t MaxMessageSize = ldap::DefaultMaxMessageSize;
  uint64_t MaxMessageSizeBeforeBind = defaultLimits.MaxMessageSizeBeforeBind;
  std::chrono::seconds MessageTimeout = wholeSeconds(defaultLimits.MessageTimeout);
  std::chrono::seconds HandshakeTimeout = wholeSeconds(defaultLimits.HandshakeTimeout);
  std::chrono::seconds IdleTimeout = wholeSeconds(defaultLimits.IdleTimeout);
  std::chrono::seconds BoundIdleTimeout = wholeSeconds(defaultLimits.BoundIdleTimeout);
  uint64_t MaxConnections = defaultLimits.MaxConnections;  // kept below the descriptor limit
};

struct configUser {
  std::string Name;
  std::vector<int64_t> OtherGroups;
  std::string PassSHA256;
  int64_t PrimaryGroup = 0;
  std::vector<std::string> SSHKeys;
  int64_t UnixID = 0;
};

struct configGroup {
  std::string Name;
  int64_t UnixID = 0;
};

struct config {
  configAPI API;
  configBackend Backend;
  bool Debug = false;
  configFrontend Frontend;
  std::vector<configGroup> Groups;
  bool Syslog = false;
  std::vector<configUser> Users;
  std::string ConfigFile;
  std::string AwsAccessKeyId;
  std::string AwsSecretAccessKey;
  std::string AwsRegion;
};

}  // namespace veyrun
