#pragma once
// A password hash as administrators store it, read once into a verifier.
//
// Forms: PHC and crypt strings ($argon2id$, $argon2i$, $2b$/$2a$/$2y$ bcrypt,
// $y$ yescrypt, $6$/$5$ SHA-crypt, $7$ scrypt), passlib's $pbkdf2-sha256$ and
// $pbkdf2-sha512$, and the directory forms {SSHA} {SSHA256} {SSHA512} {SHA}
// {SHA256} {SHA512} {CRYPT}<crypt string> {ARGON2}<PHC string>
// {PBKDF2-SHA256} {PBKDF2-SHA512} (scheme names in either letter case).
//
// Costs are bounded so that no single verification takes more than about
// 250 ms or 256 MiB: bcrypt cost <= 14; argon2 m <= 262144 KiB, t <= 10;
// PBKDF2 and SHA-crypt iterations <= 10,000,000; scrypt and yescrypt memory
// <= 256 MiB. A string past a bound is refused like a malformed one.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/expected.h"

namespace credentials {

namespace detail {
class Form;
}

// Longer passwords never match a slow form: SHA-crypt's work grows with the
// password's length in every round, and no person types 4 KiB.
inline constexpr size_t MaxSlowPasswordBytes = 4096;

class StoredHash {
 public:
  // An error says which form and what is wrong with it, never the text itself:
  // it goes to the log, and the text may be a cleartext password.
  [[nodiscard]] static base::Expected<StoredHash, std::string> Parse(std::string_view text);

  // Digests are compared in constant time. Safe on any number of threads.
  [[nodiscard]] bool Verify(std::string_view password) const;
  // "argon2id", "bcrypt", "sha512-crypt", "{SSHA}", ...
  [[nodiscard]] std::string_view Kind() const;
  // Takes milliseconds rather than microseconds: verify it off the event loop.
  [[nodiscard]] bool Slow() const;
  // The same password gives the same string for every user: a table lookup away.
  [[nodiscard]] bool Unsalted() const;

 private:
  explicit StoredHash(std::shared_ptr<const detail::Form> form) : form_(std::move(form)) {}
  std::shared_ptr<const detail::Form> form_;
};

}  // namespace credentials
