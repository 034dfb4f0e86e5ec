#include "service/config/secret_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include <fmt/format.h>

namespace veyrun {
namespace {

bool readableByEveryone(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && (st.st_mode & S_IROTH) != 0;
}

// Who, besides the owner, root and the service's own group, may change the file:
// they could let themselves in (a user of their own, an upstream of their own) or
// swap the key.
std::optional<std::string> writableBy(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  if ((st.st_mode & S_IWOTH) != 0) return "every user";
  if ((st.st_mode & S_IWGRP) != 0 && st.st_gid != 0 && st.st_gid != ::getegid())
    return fmt::format("group {}", st.st_gid);
  return std::nullopt;
}

bool holdsDigests(const config& cfg) {
  for (const configUser& user : cfg.Users)
    if (!user.PassSHA256.empty()) return true;
  return false;
}

base::Expected<void, std::string> refusal(std::string_view what, const std::string& path) {
  return base::unexpected(fmt::format("{} {} is readable by every user; refusing to use it (chmod o-r {})", what,
                                      path, path));
}

base::Expected<void, std::string> writeRefusal(std::string_view what, const std::string& path,
                                               const std::string& who) {
  return base::unexpected(fmt::format("{} {} is writable by {}; refusing to use it (chmod go-w {})", what, path,
                                      who, path));
}

// The first refusal for a key file in use: readable by everyone, or writable by others.
base::Expected<void, std::string> checkKey(const std::string& key) {
  if (readableByEveryone(key)) return refusal("TLS key file", key);
  if (auto who = writableBy(key)) return writeRefusal("TLS key file", key, *who);
  return {};
}

}  // namespace

base::Expected<void, std::string> CheckSecretFiles(const config& cfg, std::string_view configPath) {
  // LDAPS, or StartTLS on a plain listener that has a certificate.
  const bool frontendKeyUsed = cfg.Frontend.TLS || !cfg.Frontend.Cert.empty();
  if (frontendKeyUsed && !cfg.Frontend.Key.empty())
    if (auto checked = checkKey(cfg.Frontend.Key); !checked) return checked;
  if (cfg.API.Enabled && cfg.API.TLS && !cfg.API.Key.empty())
    if (auto checked = checkKey(cfg.API.Key); !checked) return checked;
  const std::string path(configPath);
  if (path.empty()) return {};
  if (holdsDigests(cfg) && readableByEveryone(path))
    return refusal("Configuration file holding password digests", path);
  // It says who may log in, with digests or without (an upstream of one's own).
  if (auto who = writableBy(path)) return writeRefusal("Configuration file", path, *who);
  return {};
}

}  // namespace veyrun
