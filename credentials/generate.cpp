/*
 * Makes new hash strings for storage, by two routes. Argon2id draws its own salt and calls the
 * argon2 library, while bcrypt and SHA-512-crypt check their cost and then share one helper around
 * libxcrypt. Failures come back as error text instead of a string. The limits on password length
 * and cost match those applied when a stored string is parsed and verified, so the two sides must
 * change together.
 */
#include "credentials/generate.h"

#include <argon2.h>
#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <cstring>
#include <memory>

#include "credentials/stored_hash.h"

namespace credentials {

namespace {

using result = base::Expected<std::string, std::string>;

// libxcrypt draws the salt from the system's random source itself.
result cryptHash(std::string_view password, const char* prefix, unsigned long count) {
  // crypt_rn takes a C string and would hash only the part before the NUL; cryptForm::Verify
  // refuses such passwords too.
  if (password.find('\0') != std::string_view::npos) return tl::unexpected(std::string("password contains a NUL"));
  // Verify turns down longer passwords, so a hash made from one could never match.
  if (password.size() > MaxSlowPasswordBytes) return tl::unexpected(std::string("password longer than 4096 octets"));
  std::array<char, CRYPT_GENSALT_OUTPUT_SIZE> setting{};
  if (!crypt_gensalt_rn(prefix, count, nullptr, 0, setting.data(), static_cast<int>(setting.size())))
    return tl::unexpected(std::string("cannot make a salt: ") + std::strerror(errno));
  auto data = std::make_unique<crypt_data>();
  const std::string phrase(password);
  const char* out = crypt_rn(phrase.c_str(), setting.data(), data.get(), sizeof *data);
  // out points into *data, so the string is copied before the cleanse wipes it. A leading '*'
  // marks a libxcrypt failure, not a hash.
  std::string hashed = out && out[0] != '*' ? std::string(out) : std::string();
  OPENSSL_cleanse(data.get(), sizeof *data);
  if (hashed.empty()) return tl::unexpected(std::string("crypt failed"));
  return hashed;
}

}  // namespace

result HashArgon2id(std::string_view password) {
  constexpr size_t saltBytes = 16, tagBytes = 32;
  if (password.size() > MaxSlowPasswordBytes) return tl::unexpected(std::string("password longer than 4096 octets"));
  std::array<uint8_t, saltBytes> salt{};
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1)
    return tl::unexpected(std::string("no random salt"));
  // This length counts the terminating NUL, which the library writes into the buffer; the resize
  // after hashing drops it.
  const size_t length = argon2_encodedlen(Argon2Passes, Argon2MemoryKiB, Argon2Lanes, saltBytes, tagBytes, Argon2_id);
  std::string encoded(length, '\0');
  const int rc = argon2id_hash_encoded(Argon2Passes, Argon2MemoryKiB, Argon2Lanes, password.data(), password.size(),
                                       salt.data(), salt.size(), tagBytes, encoded.data(), encoded.size());
  if (rc != ARGON2_OK) return tl::unexpected(std::string("argon2: ") + argon2_error_message(rc));
  encoded.resize(std::strlen(encoded.c_str()));
  return encoded;
}

result HashBcrypt(std::string_view password, int cost) {
  // 14 is also the highest cost ParseCryptForm accepts.
  if (cost < 4 || cost > 14) return tl::unexpected(std::string("bcrypt cost must be from 4 to 14"));
  return cryptHash(password, "$2b$", static_cast<unsigned long>(cost));
}

result HashSHA512Crypt(std::string_view password, unsigned long rounds) {
  if (rounds < 1000 || rounds > 10'000'000)
    return tl::unexpected(std::string("SHA-crypt rounds must be from 1,000 to 10,000,000"));
  return cryptHash(password, "$6$", rounds);
}

}  // namespace credentials
