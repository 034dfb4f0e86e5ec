/*
 * Checks the form of one user's password hashes and TOTP secret without any password at hand, and
 * returns the first fault in a fixed order: PassHash, TOTPSecret, then each app password in turn.
 */
#include "service/config/user_credentials_check.h"

#include <set>

#include "credentials/stored_hash.h"
#include "credentials/totp.h"

namespace veyrun {

base::Expected<void, CredentialFault> CheckUserCredentials(const configUser& user) {
  if (!user.PassHash.empty() && !user.PassSHA256.empty())
    return tl::unexpected(CredentialFault{"PassHash", SIZE_MAX, "has both PassSHA256 and PassHash; keep one"});
  // SIZE_MAX as the item says that the fault is in the user's own key and in no AppPasswords
  // entry.
  if (!user.PassHash.empty())
    if (auto hash = credentials::StoredHash::Parse(user.PassHash); !hash)
      return tl::unexpected(CredentialFault{"PassHash", SIZE_MAX, "PassHash: " + hash.error()});
  if (!user.TOTPSecret.empty())
    if (auto key = credentials::DecodeTOTPSecret(user.TOTPSecret); !key)
      return tl::unexpected(CredentialFault{"TOTPSecret", SIZE_MAX, key.error()});
  std::set<std::string> names;
  for (size_t i = 0; i < user.AppPasswords.size(); ++i) {
    const configAppPassword& app = user.AppPasswords[i];
    if (app.Name.empty() || app.PassHash.empty())
      return tl::unexpected(CredentialFault{"AppPasswords", i, "AppPasswords: each needs a Name and a PassHash"});
    // insert reports false for a name already seen, so the second of two equal names is the entry
    // blamed.
    if (!names.insert(app.Name).second)
      return tl::unexpected(CredentialFault{"AppPasswords", i, "AppPasswords: " + app.Name + " given twice"});
    if (auto hash = credentials::StoredHash::Parse(app.PassHash); !hash)
      return tl::unexpected(CredentialFault{"AppPasswords", i, "AppPasswords: " + app.Name + ": PassHash: " + hash.error()});
  }
  return {};
}

}  // namespace veyrun
