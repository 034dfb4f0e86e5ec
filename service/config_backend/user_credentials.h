#pragma once
// What a bind checks a password against beyond PassSHA256: the user's
// PassHash, its app passwords and its TOTP secret, read once per load.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "credentials/stored_hash.h"
#include "credentials/totp.h"
#include "service/config/config.h"
#include "service/config_backend/password.h"

namespace veyrun {

struct CredentialMatch {
  bool Matched = false;
  std::string_view App;  // the app password that matched; "" for the main one
};

class UserCredentials {
 public:
  // faults: one line per credential that cannot be used (the loader refuses
  // them; a configuration built otherwise may still have them).
  UserCredentials(const configUser& user, std::vector<std::string>& faults);

  // password: as the client sent it; with a TOTP secret, the main password
  // followed by the six-digit code. digest: the user's PassSHA256, if any.
  // hashesChecked counts each hash computed.
  [[nodiscard]] CredentialMatch Check(std::string_view password, const std::optional<SHA256Digest>& digest,
                                      int64_t unixSeconds, uint64_t& hashesChecked) const;
  // The main hash alone against the whole password, with no code taken: what
  // a bind for an unknown name costs.
  [[nodiscard]] bool CheckMainOnly(std::string_view password) const;

  [[nodiscard]] const std::optional<credentials::StoredHash>& Main() const { return main_; }
  [[nodiscard]] bool Slow() const;
  [[nodiscard]] size_t UnsaltedApps() const;

 private:
  struct app {
    std::string Name;
    credentials::StoredHash Hash;
  };
  std::optional<credentials::StoredHash> main_;
  std::vector<app> apps_;
  std::unique_ptr<credentials::TOTPVerifier> totp_;  // its replay record changes on every use
  bool totpUnusable_ = false;                         // a secret that does not decode: no main login
};

}  // namespace veyrun
