#include "service/config/secret_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include <fmt/format.h>

namespace veyrun {
namespace {

// What a file's mode lets other users do, from one stat; nothing for a file that
// cannot be examined (left to the code that opens it).
struct othersAccess {
  bool everyoneReads = false;
  // Who, besides the owner, root and the service's own group, may change it:
  // they could let themselves in (a user or an upstream of their own) or swap the key.
  std::optional<std::string> writers;
};

othersAccess accessOf(const std::string& path) {
  othersAccess out;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return out;
  out.everyoneReads = (st.st_mode & S_IROTH) != 0;
  if ((st.st_mode & S_IWOTH) != 0)
    out.writers = "every user";
  else if ((st.st_mode & S_IWGRP) != 0 && st.st_gid != 0 && st.st_gid != ::getegid())
    out.writers = fmt::format("group {}", st.st_gid);
  return out;
}

bool holdsDigests(const config& cfg) {
  for (const configUser& user : cfg.Users)
    if (!user.PassSHA256.empty() || !user.PassHash.empty() || !user.AppPasswords.empty() ||
        !user.TOTPSecret.empty())
      return true;
  return false;
}

// readName: how a refusal for reading names the file; empty when reading is allowed.
base::Expected<void, std::string> checkFile(const std::string& path, std::string_view readName,
                                            std::string_view writeName) {
  const othersAccess access = accessOf(path);
  if (!readName.empty() && access.everyoneReads)
    return base::unexpected(fmt::format("{} {} is readable by every user; refusing to use it (chmod o-r {})",
                                        readName, path, path));
  if (access.writers)
    return base::unexpected(fmt::format("{} {} is writable by {}; refusing to use it (chmod go-w {})", writeName,
                                        path, *access.writers, path));
  return {};
}

}  // namespace

base::Expected<void, std::string> CheckSecretFiles(const config& cfg, std::string_view configPath) {
  // LDAPS, or StartTLS on a plain listener that has a certificate.
  const bool frontendKeyUsed = cfg.Frontend.TLS || !cfg.Frontend.Cert.empty();
  if (frontendKeyUsed && !cfg.Frontend.Key.empty())
    if (auto checked = checkFile(cfg.Frontend.Key, "TLS key file", "TLS key file"); !checked) return checked;
  if (cfg.API.Enabled && cfg.API.TLS && !cfg.API.Key.empty())
    if (auto checked = checkFile(cfg.API.Key, "TLS key file", "TLS key file"); !checked) return checked;
  const std::string path(configPath);
  if (path.empty()) return {};
  // It says who may log in, with digests or without (an upstream of one's own):
  // nobody else may write it; only digests make reading it a secret.
  return checkFile(path, holdsDigests(cfg) ? "Configuration file holding password digests" : "",
                   "Configuration file");
}

}  // namespace veyrun
