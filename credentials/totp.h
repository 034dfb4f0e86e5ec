#pragma once
// RFC 6238 time-based one-time codes: HMAC-SHA-1, 30-second steps, six digits.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/expected.h"

namespace credentials {

using TOTPKey = std::vector<uint8_t>;

// RFC 4648 base32, letters in either case, '=' padding and blanks ignored;
// at least 80 bits (what authenticator apps are given), at most 1024.
[[nodiscard]] base::Expected<TOTPKey, std::string> DecodeTOTPSecret(std::string_view base32);

// The step a Unix time falls in.
[[nodiscard]] int64_t TOTPStep(int64_t unixSeconds);
// The code of one step, 0 to 999999.
[[nodiscard]] uint32_t TOTPCode(const TOTPKey& key, int64_t step);

// One user's codes: a code is accepted for the current step or one either
// side of it, and once a step's code is accepted no code of that step or an
// earlier one is, so an overheard code cannot be used again. Safe on any
// number of threads.
class TOTPVerifier {
 public:
  explicit TOTPVerifier(TOTPKey key) : key_(std::move(key)) {}

  // code: six ASCII digits.
  [[nodiscard]] bool Accept(std::string_view code, int64_t unixSeconds);

 private:
  TOTPKey key_;
  std::atomic<int64_t> lastAccepted_{INT64_MIN};
};

}  // namespace credentials
