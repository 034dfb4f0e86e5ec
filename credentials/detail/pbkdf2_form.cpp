// PBKDF2 as directory servers and passlib write it: iterations$salt$hash, salt
// and hash in adapted base64.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <charconv>
#include <vector>

#include "credentials/detail/base64.h"
#include "credentials/detail/form.h"
#include "credentials/stored_hash.h"

namespace credentials::detail {

namespace {

constexpr uint64_t maxIterations = 10'000'000;

// kind_ is a view and is not copied: whoever calls the parser must pass a name that outlives the
// form, such as a string literal.
class pbkdf2Form final : public Form {
 public:
  // The cast to int loses nothing, since the parser refuses counts above maxIterations before it
  // constructs a form.
  pbkdf2Form(std::string_view kind, const EVP_MD* md, uint64_t iterations, std::vector<uint8_t> salt,
             std::vector<uint8_t> hash)
      : kind_(kind), md_(md), iterations_(static_cast<int>(iterations)), salt_(std::move(salt)),
        hash_(std::move(hash)) {}

  bool Verify(std::string_view password) const override {
    if (password.size() > MaxSlowPasswordBytes) return false;
    // PBKDF2 can derive any length, so the stored hash's own length decides how many octets are
    // derived and compared.
    std::vector<uint8_t> out(hash_.size());
    const bool ok = PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt_.data(),
                                      static_cast<int>(salt_.size()), iterations_, md_,
                                      static_cast<int>(out.size()), out.data()) == 1 &&
                    CRYPTO_memcmp(out.data(), hash_.data(), out.size()) == 0;
    OPENSSL_cleanse(out.data(), out.size());
    return ok;
  }
  std::string_view Kind() const override { return kind_; }

 private:
  std::string_view kind_;
  const EVP_MD* md_;
  int iterations_;
  std::vector<uint8_t> salt_, hash_;
};

}  // namespace

ParsedForm ParsePBKDF2Form(std::string_view digest, std::string_view rest, std::string_view kind) {
  const EVP_MD* md = digest == "SHA256" ? EVP_sha256() : digest == "SHA512" ? EVP_sha512() : nullptr;
  const auto malformed = [&] { return tl::unexpected("malformed " + std::string(kind) + " string"); };
  if (!md) return tl::unexpected(std::string("unsupported PBKDF2 digest"));
  uint64_t iterations = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), iterations);
  // On overflow from_chars leaves iterations at 0 but still moves end past the digits. The largest
  // value stands in, so the count is refused below as too costly rather than as malformed by the
  // check for less than 1.
  if (ec == std::errc::result_out_of_range) iterations = UINT64_MAX;
  else if (ec != std::errc() || end == rest.data()) return malformed();
  rest.remove_prefix(static_cast<size_t>(end - rest.data()));
  if (rest.empty() || rest.front() != '$' || iterations < 1) return malformed();
  rest.remove_prefix(1);
  // From "29000$SALT$HASH" the count and its '$' are gone by now, leaving "SALT$HASH"; the next
  // '$' parts the two.
  const size_t dollar = rest.find('$');
  if (dollar == std::string_view::npos) return malformed();
  auto salt = DecodeBase64(rest.substr(0, dollar), AdaptedAlphabet);
  auto hash = DecodeBase64(rest.substr(dollar + 1), AdaptedAlphabet);
  // Each digest-sized block of output costs a full run of the iterations, so the hash's length is
  // bounded as well as the count.
  if (!salt || !hash || salt->empty() || hash->size() < 16 || hash->size() > 1024 || salt->size() > 1024)
    return malformed();
  // Checked last, so a string that is both malformed and too costly is reported as malformed.
  if (iterations > maxIterations)
    return tl::unexpected(std::string(kind) + " iterations above 10,000,000: more than one bind may cost");
  return std::make_shared<const pbkdf2Form>(kind, md, iterations, std::move(*salt), std::move(*hash));
}

}  // namespace credentials::detail
