// {SHA} {SHA256} {SHA512}: base64 of the password's digest. {SSHA} {SSHA256}
// {SSHA512}: base64 of digest(password + salt) followed by the salt.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <vector>

#include "base/ascii.h"
#include "credentials/detail/base64.h"
#include "credentials/detail/form.h"

namespace credentials::detail {

namespace {

// md holds the getter rather than its result, because EVP_sha1() and its siblings cannot run at
// compile time and the table below is constexpr.
struct scheme {
  std::string_view name;  // as in Kind(), upper case
  const EVP_MD* (*md)();
  bool salted;
};

constexpr std::array<scheme, 6> schemes = {{
    {"{SHA}", EVP_sha1, false},
    {"{SHA256}", EVP_sha256, false},
    {"{SHA512}", EVP_sha512, false},
    {"{SSHA}", EVP_sha1, true},
    {"{SSHA256}", EVP_sha256, true},
    {"{SSHA512}", EVP_sha512, true},
}};

// Keeps a reference to its scheme, not a copy, so the scheme passed in must outlive the form;
// entries of the static table do.
class digestForm final : public Form {
 public:
  digestForm(const scheme& s, std::vector<uint8_t> digest, std::vector<uint8_t> salt)
      : scheme_(s), digest_(std::move(digest)), salt_(std::move(salt)) {}

  bool Verify(std::string_view password) const override {
    std::array<uint8_t, EVP_MAX_MD_SIZE> computed{};
    unsigned int len = 0;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // An unsalted form has an empty salt, and its second update adds nothing, so one path computes
    // both digest(password) and digest(password + salt).
    const bool ok = ctx && EVP_DigestInit_ex(ctx, scheme_.md(), nullptr) == 1 &&
                    EVP_DigestUpdate(ctx, password.data(), password.size()) == 1 &&
                    EVP_DigestUpdate(ctx, salt_.data(), salt_.size()) == 1 &&
                    EVP_DigestFinal_ex(ctx, computed.data(), &len) == 1;
    EVP_MD_CTX_free(ctx);
    // The length is compared first so that CRYPTO_memcmp never reads past digest_.
    return ok && len == digest_.size() && CRYPTO_memcmp(computed.data(), digest_.data(), len) == 0;
  }
  std::string_view Kind() const override { return scheme_.name; }
  bool Slow() const override { return false; }
  bool Unsalted() const override { return !scheme_.salted; }

 private:
  const scheme& scheme_;
  std::vector<uint8_t> digest_;
  std::vector<uint8_t> salt_;
};

}  // namespace

ParsedForm ParseDigestForm(std::string_view name, std::string_view value) {
  for (const scheme& s : schemes) {
    if (!base::EqualFoldASCII(s.name, name)) continue;
    auto decoded = DecodeBase64(value);
    const auto size = static_cast<size_t>(EVP_MD_get_size(s.md()));
    if (!decoded) return tl::unexpected(std::string(s.name) + " value is not base64");
    if (!s.salted && decoded->size() != size)
      return tl::unexpected(std::string(s.name) + " value is not one digest long");
    // For {SSHA} the SHA-1 digest takes 20 octets: 28 decoded octets leave a salt of 8, while
    // exactly 20 leave none and are refused.
    if (s.salted && decoded->size() <= size)
      return tl::unexpected(std::string(s.name) + " value has no salt after its digest");
    // The salt has to be copied out before resize cuts the buffer down to the digest.
    std::vector<uint8_t> salt(decoded->begin() + static_cast<ptrdiff_t>(size), decoded->end());
    decoded->resize(size);
    return std::make_shared<const digestForm>(s, std::move(*decoded), std::move(salt));
  }
  // parseBraced recognises this error by its opening words and rewords it, so the two texts must
  // change together.
  return tl::unexpected("unknown scheme " + std::string(name));
}

}  // namespace credentials::detail
