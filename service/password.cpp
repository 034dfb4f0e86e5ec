/*
 * Computes SHA-256 digests, decodes stored ones from hexadecimal, and compares a password with a
 * stored one.
 */
#include "service/password.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <stdexcept>

#include "base/ascii.h"

namespace veyrun {

SHA256Digest ComputeSHA256(std::string_view data) {
  SHA256Digest out{};
  unsigned int len = 0;
  // Throwing keeps a failed computation from being compared as if it were a digest.
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1 ||
      len != out.size())
    throw std::runtime_error("SHA-256 failed");
  return out;
}

std::optional<SHA256Digest> DecodeSHA256Hex(std::string_view hex) {
  if (hex.size() != 64) return std::nullopt;
  SHA256Digest out{};
  for (size_t i = 0; i < out.size(); ++i) {
    const int hi = base::HexDigitValue(hex[2 * i]), lo = base::HexDigitValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The first digit is the high half: "3f" gives 3 << 4 | 15 = 63.
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

bool PasswordMatches(std::string_view password, const SHA256Digest& stored) {
  const SHA256Digest computed = ComputeSHA256(password);
  // CRYPTO_memcmp takes the same time wherever the digests differ, unlike memcmp.
  return CRYPTO_memcmp(computed.data(), stored.data(), stored.size()) == 0;
}

}  // namespace veyrun
