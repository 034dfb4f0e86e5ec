/*
 * Decodes a base32 secret into a key, derives the six-digit code of a time step, and checks a
 * given code against the steps around the present. The verifier remembers the last step it
 * accepted in one atomic, the only state that changes between calls.
 */
#include "credentials/totp.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <string>

namespace credentials {

namespace {

constexpr int64_t stepSeconds = 30;
constexpr size_t minKeyBytes = 10, maxKeyBytes = 128;

}  // namespace

base::Expected<TOTPKey, std::string> DecodeTOTPSecret(std::string_view text) {
  TOTPKey key;
  uint32_t bits = 0;
  int held = 0;
  bool padding = false;
  for (char c : text) {
    if (c == ' ') continue;
    if (c == '=') {
      padding = true;
      continue;
    }
    int v = -1;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a';
    else if (c >= '2' && c <= '7') v = c - '2' + 26;
    if (v < 0 || padding) return tl::unexpected(std::string("TOTPSecret is not base32"));
    // Old bits fall off the top unharmed: at most 12 are pending at once. "MZ" is 12 and 25,
    // giving 409 with 10 bits held; shifting out the low 2 yields the octet 102.
    bits = bits << 5 | static_cast<uint32_t>(v);
    held += 5;
    if (held >= 8) {
      held -= 8;
      key.push_back(static_cast<uint8_t>(bits >> held));
    }
    if (key.size() > maxKeyBytes) return tl::unexpected(std::string("TOTPSecret longer than 1024 bits"));
  }
  // Leftover bits short of an octet are dropped; 16 letters make exactly 10 octets.
  if (key.size() < minKeyBytes) return tl::unexpected(std::string("TOTPSecret shorter than 80 bits"));
  return key;
}

// -1 and -30 give step -1, and -31 gives -2; plain division would put -1 in step 0.
int64_t TOTPStep(int64_t unixSeconds) {
  // Rounded down for times before 1970 too.
  return unixSeconds >= 0 ? unixSeconds / stepSeconds : -((-unixSeconds + stepSeconds - 1) / stepSeconds);
}

// RFC 4226 section 5.3.
uint32_t TOTPCode(const TOTPKey& key, int64_t step) {
  std::array<uint8_t, 8> counter{};
  for (size_t i = 0; i < 8; ++i) counter[7 - i] = static_cast<uint8_t>(static_cast<uint64_t>(step) >> (8 * i));
  std::array<uint8_t, EVP_MAX_MD_SIZE> mac{};
  unsigned int len = 0;
  if (!HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), counter.data(), counter.size(), mac.data(), &len) ||
      len < 20)
    return UINT32_MAX;  // matches no code
  // The offset is at most 15, so the four octets read end by index 18 of the 20.
  const size_t offset = mac[19] & 0x0f;
  const uint32_t binary = (mac[offset] & 0x7fu) << 24 | uint32_t{mac[offset + 1]} << 16 |
                          uint32_t{mac[offset + 2]} << 8 | mac[offset + 3];
  return binary % 1'000'000;
}

bool TOTPVerifier::Accept(std::string_view code, int64_t unixSeconds) {
  if (code.size() != 6) return false;
  uint32_t given = 0;
  // Compared as a number, so "000042" matches the code 42.
  for (char c : code) {
    if (c < '0' || c > '9') return false;
    given = given * 10 + static_cast<uint32_t>(c - '0');
  }
  const int64_t now = TOTPStep(unixSeconds);
  for (int64_t step = now - 1; step <= now + 1; ++step) {
    if (TOTPCode(key_, step) != given) continue;
    int64_t last = lastAccepted_.load();
    // A failed exchange reloads last. If two threads bring the same step, one stores it and the
    // other then finds step equal to last and is refused.
    while (step > last)
      if (lastAccepted_.compare_exchange_weak(last, step)) return true;
    return false;  // this step or a later one was already used
  }
  return false;
}

}  // namespace credentials
