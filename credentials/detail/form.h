#pragma once
// One parsed hash form; the parsers of each family make them.
#include <memory>
#include <string>
#include <string_view>

#include "base/expected.h"

namespace credentials::detail {

class Form {
 public:
  virtual ~Form() = default;
  [[nodiscard]] virtual bool Verify(std::string_view password) const = 0;
  [[nodiscard]] virtual std::string_view Kind() const = 0;
  [[nodiscard]] virtual bool Slow() const { return true; }
  [[nodiscard]] virtual bool Unsalted() const { return false; }
};

using ParsedForm = base::Expected<std::shared_ptr<const Form>, std::string>;

// Each takes the whole string of its family (scheme prefix included).
[[nodiscard]] ParsedForm ParseDigestForm(std::string_view scheme, std::string_view value);  // {SHA}... {SSHA512}
[[nodiscard]] ParsedForm ParseCryptForm(std::string_view crypt);                            // $2b$, $6$, $y$ ...
[[nodiscard]] ParsedForm ParseArgon2Form(std::string_view phc);                             // $argon2id$ ...
// iterations$salt$hash in adapted base64; digest "SHA256" or "SHA512".
[[nodiscard]] ParsedForm ParsePBKDF2Form(std::string_view digest, std::string_view rest, std::string_view kind);

}  // namespace credentials::detail
