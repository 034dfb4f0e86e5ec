#pragma once
// The configuration record, filled once from TOML before serving and read-only after.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "ldap/server/limits.h"
#include "net/tls_policy.h"

namespace veyrun {

struct configAPI {
  std::string Cert;
  bool Enabled = false;
  std::string Key;
  std::string Listen;
  std::string SecretToken;  // when set, every web route asks for it
  bool TLS = false;
  bool HealthCheckOpen = false;  // /healthz answers without the token (load balancers)
  bool MetricsOpen = false;      // /metrics answers without the token (scrapers)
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
  bool RequireTLS = false;  // binds with a password only under TLS
  // Failed binds per name and client address before their binds are throttled; 0: never.
  uint32_t MaxBindFailures = 5;
  std::chrono::seconds BindFailureWindow{300};
  // For LDAPS, StartTLS and the web API's HTTPS alike; "1.2" or "1.3" in the file.
  net::TLSVersion TLSMinVersion = net::TLSVersion::TLS12;
};

// A second password for one application, usable without the TOTP code.
struct configAppPassword {
  std::string Name;
  std::string PassHash;
};

struct configUser {
  std::string Name;
  std::vector<int64_t> OtherGroups;
  std::string PassSHA256;
  int64_t PrimaryGroup = 0;
  std::vector<std::string> SSHKeys;
  int64_t UnixID = 0;
  // Optional; the entry's defaults stand in for the empty ones. The "{}" lets
  // brace lists that stop before them build without a missing-initializer warning.
  std::vector<std::string> Mail{};  // the first is the address, the rest aliases
  std::string GivenName{};
  std::string SN{};             // default: Name
  std::string DisplayName{};    // default: Name
  std::string LoginShell{};     // default: /bin/bash
  std::string HomeDirectory{};  // default: /home/NAME
  bool Disabled = false;  // still listed (file ownership resolves), but no login
  bool Service = false;   // an application's account: no POSIX or person entry
  // A stored hash (credentials/stored_hash.h) instead of PassSHA256; checked when loaded.
  std::string PassHash{};
  std::vector<configAppPassword> AppPasswords{};
  std::string TOTPSecret{};  // base32; the main password is then followed by the current code
};

struct configGroup {
  std::string Name;
  int64_t UnixID = 0;
  // UnixIDs of groups whose members are members of this one too, transitively.
  std::vector<int64_t> MemberGroups{};
};

// What the loader learns about the configuration besides its keys.
struct configOrigin {
  // When it last changed: the file's modification time or the S3 object's
  // Last-Modified; the entries' timestamps. The epoch when unknown.
  std::chrono::system_clock::time_point Modified{};
  // The text's last line has no line break: it may have been cut off there.
  bool EndsMidLine = false;
  // What is likely a mistake, one line each: keys no field takes, then what
  // CheckConfig finds. None of it stops a start.
  std::vector<std::string> Warnings{};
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
  configOrigin Origin;  // not a key: filled in by the loader
};

}  // namespace veyrun
