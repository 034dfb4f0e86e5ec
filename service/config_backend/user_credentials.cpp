/*
 * Parses a user's stored credentials once and checks bind passwords against them. The constructor
 * leaves out a credential it cannot read and reports it as a fault line instead of throwing. Check
 * tries the main password first, then the app passwords in turn until one matches.
 */
#include "service/config_backend/user_credentials.h"

#include <algorithm>

namespace veyrun {

namespace {

constexpr size_t totpDigits = 6;

}  // namespace

UserCredentials::UserCredentials(const configUser& user, std::vector<std::string>& faults) {
  if (!user.PassHash.empty()) {
    if (auto hash = credentials::StoredHash::Parse(user.PassHash))
      main_ = std::move(*hash);
    else
      faults.push_back("PassHash: " + hash.error());
  }
  if (!user.TOTPSecret.empty()) {
    if (auto key = credentials::DecodeTOTPSecret(user.TOTPSecret)) {
      totp_ = std::make_unique<credentials::TOTPVerifier>(std::move(*key));
    } else {
      faults.push_back(key.error());
      // Without this flag the user would look like one with no TOTP secret, and the main password
      // would be accepted without a code.
      totpUnusable_ = true;
    }
  }
  for (const configAppPassword& a : user.AppPasswords) {
    if (auto hash = credentials::StoredHash::Parse(a.PassHash))
      apps_.push_back({a.Name, std::move(*hash)});
    else
      faults.push_back("AppPasswords: " + a.Name + ": " + hash.error());
  }
}

CredentialMatch UserCredentials::Check(std::string_view password, const std::optional<SHA256Digest>& digest,
                                       int64_t unixSeconds, uint64_t& hashesChecked) const {
  std::string_view main = password, code;
  bool mainPossible = (main_ || digest) && !totpUnusable_;
  if (totp_) {
    // Strictly longer, so that the main part is never empty: "secret123456" splits into "secret"
    // and "123456", while "123456" alone goes straight to the app passwords.
    mainPossible = mainPossible && password.size() > totpDigits;
    if (mainPossible) {
      main = password.substr(0, password.size() - totpDigits);
      code = password.substr(password.size() - totpDigits);
    }
  }
  if (mainPossible) {
    ++hashesChecked;
    // A PassHash takes precedence over the digest; without one, mainPossible guarantees that
    // digest holds a value.
    const bool hashMatches = main_ ? main_->Verify(main) : PasswordMatches(main, *digest);
    // The code only after the hash: a wrong password must not use up a code.
    if (hashMatches && (!totp_ || totp_->Accept(code, unixSeconds))) return {true, {}};
  }
  // App passwords are compared with the whole input and take no code, even for a user with a TOTP
  // secret.
  for (const app& a : apps_) {
    ++hashesChecked;
    // The returned App is a view into apps_, valid only while this object lives.
    if (a.Hash.Verify(password)) return {true, a.Name};
  }
  return {};
}

bool UserCredentials::CheckMainOnly(std::string_view password) const { return main_ && main_->Verify(password); }

bool UserCredentials::Slow() const {
  return (main_ && main_->Slow()) ||
         std::any_of(apps_.begin(), apps_.end(), [](const app& a) { return a.Hash.Slow(); });
}

size_t UserCredentials::UnsaltedApps() const {
  return static_cast<size_t>(std::count_if(apps_.begin(), apps_.end(), [](const app& a) { return a.Hash.Unsalted(); }));
}

}  // namespace veyrun
