#pragma once
// A user's PassHash, AppPasswords and TOTPSecret checked as they are loaded:
// a hash that no password can match, or that costs too much, stops the load.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/expected.h"
#include "service/config/config.h"

namespace veyrun {

struct CredentialFault {
  std::string Key;          // the user's key it is about
  size_t Item = SIZE_MAX;   // AppPasswords: the entry
  std::string Text;         // never the hash or the secret itself
};

[[nodiscard]] base::Expected<void, CredentialFault> CheckUserCredentials(const configUser& user);

}  // namespace veyrun
