#pragma once
// New password hashes, each with a fresh random salt, in the strings
// StoredHash::Parse reads back.
#include <string>
#include <string_view>

#include "base/expected.h"

namespace credentials {

// RFC 9106 section 4, the second recommended option: Argon2id, 64 MiB, three
// passes, four lanes, a 16-octet salt and a 32-octet tag.
inline constexpr uint32_t Argon2MemoryKiB = 65536;
inline constexpr uint32_t Argon2Passes = 3;
inline constexpr uint32_t Argon2Lanes = 4;
inline constexpr int DefaultBcryptCost = 12;
inline constexpr unsigned long DefaultSHA512CryptRounds = 5000;

// "$argon2id$v=19$m=65536,t=3,p=4$SALT$TAG"
[[nodiscard]] base::Expected<std::string, std::string> HashArgon2id(std::string_view password);
// "$2b$12$...": cost from 4 to 14
[[nodiscard]] base::Expected<std::string, std::string> HashBcrypt(std::string_view password,
                                                                  int cost = DefaultBcryptCost);
// "$6$SALT$..." (5000 rounds) or "$6$rounds=N$SALT$..."
[[nodiscard]] base::Expected<std::string, std::string> HashSHA512Crypt(
    std::string_view password, unsigned long rounds = DefaultSHA512CryptRounds);

}  // namespace credentials
