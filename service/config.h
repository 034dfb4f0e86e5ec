#pragma once
// The configuration record, filled once from TOML before serving and read-only after.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace veyrun {

struct configAPI {
  std::string Cert;
  bool Enabled = false;
  std::string Key;
  std::string Listen;
  std::string SecretToken;  // when set, every web route asks for it
  bool TLS = false;
};

struct configBackend {
  std::string BaseDN;
  std::string Datastore;  // "config" when empty
  bool Insecure = false;
  std::vector<std::string> Servers;
  // Proxy: TCP connect plus TLS handshake to an upstream server.
  std::chrono::milliseconds ConnectTimeout{10'000};
  // Proxy: one upstream bind or search, request to last response.
  std::chrono::milliseconds OperationTimeout{30'000};
  // Proxy: encoded entries one upstream search may hold.
  uint64_t MaxSearchBytes = 64 * 1024 * 1024;
};

struct configFrontend {
  std::vector<std::string> AllowedBaseDNs;
  std::string Cert;
  std::string Key;
  std::string Listen;
  bool TLS = true;  // the one default that is not the zero value
  uint64_t MaxMessageSize = 4 * 1024 * 1024;  // largest LDAP message accepted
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
