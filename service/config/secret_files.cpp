#include "service/config/secret_files.h"

#include <sys/stat.h>

#include <fmt/format.h>

namespace veyrun {
namespace {

bool readableByEveryone(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && (st.st_mode & S_IROTH) != 0;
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

}  // namespace

base::Expected<void, std::string> CheckSecretFiles(const config& cfg, std::string_view configPath) {
  // LDAPS, or StartTLS on a plain listener that has a certificate.
  const bool frontendKeyUsed = cfg.Frontend.TLS || !cfg.Frontend.Cert.empty();
  if (frontendKeyUsed && !cfg.Frontend.Key.empty() && readableByEveryone(cfg.Frontend.Key))
    return refusal("TLS key file", cfg.Frontend.Key);
  if (cfg.API.Enabled && cfg.API.TLS && !cfg.API.Key.empty() && readableByEveryone(cfg.API.Key))
    return refusal("TLS key file", cfg.API.Key);
  const std::string path(configPath);
  if (!path.empty() && holdsDigests(cfg) && readableByEveryone(path))
    return refusal("Configuration file holding password digests", path);
  return {};
}

}  // namespace veyrun
