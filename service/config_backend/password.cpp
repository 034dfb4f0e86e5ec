#include "service/config_backend/password.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <stdexcept>

#include "base/ascii.h"

namespace veyrun {

namespace {

// OpenSSL 3 looks EVP_sha256() up in its provider store, under a lock, on every
// digest made with it; fetched once, it is looked up once. Every bind digests.
const EVP_MD* sha256() {
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
  static const EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (fetched) return fetched;
#endif
  return EVP_sha256();
}

}  // namespace

SHA256Digest ComputeSHA256(std::string_view data) {
  SHA256Digest out{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, sha256(), nullptr) != 1 ||
      len != out.size())
    throw std::runtime_error("SHA-256 failed");
  return out;
}

std::optional<SHA256Digest> DecodeSHA256Hex(std::string_view hex) {
  if (hex.size() != 64) return std::nullopt;
  // Every configured user's digest is read at start-up: a table, not a branch per digit.
  static constexpr auto digitValue = [] {
    std::array<int8_t, 256> table{};
    for (int c = 0; c < 256; ++c) table[static_cast<size_t>(c)] = static_cast<int8_t>(base::HexDigitValue(static_cast<char>(c)));
    return table;
  }();
  SHA256Digest out{};
  int bad = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    const int hi = digitValue[static_cast<unsigned char>(hex[2 * i])];
    const int lo = digitValue[static_cast<unsigned char>(hex[2 * i + 1])];
    bad |= hi | lo;
    out[i] = static_cast<uint8_t>(static_cast<unsigned>(hi) << 4 | static_cast<unsigned>(lo));
  }
  if (bad < 0) return std::nullopt;
  return out;
}

bool PasswordMatches(std::string_view password, const SHA256Digest& stored) {
  const SHA256Digest computed = ComputeSHA256(password);
  return CRYPTO_memcmp(computed.data(), stored.data(), stored.size()) == 0;
}

}  // namespace veyrun
