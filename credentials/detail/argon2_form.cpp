// PHC strings of Argon2: $argon2id$v=19$m=KiB,t=passes,p=lanes$salt$hash, the
// salt and hash in base64 without padding.
#include <argon2.h>
#include <openssl/crypto.h>

#include <charconv>
#include <vector>

#include "credentials/detail/base64.h"
#include "credentials/detail/form.h"
#include "credentials/stored_hash.h"

namespace credentials::detail {

namespace {

constexpr uint32_t maxMemoryKiB = 262144;
constexpr uint32_t maxPasses = 10;
// Lanes are computed one after the other on the verifying thread; more lanes
// only split the same memory.
constexpr uint32_t maxLanes = 64;

struct argon2Params {
  argon2_type type;
  uint32_t version = ARGON2_VERSION_10;  // strings without v= predate 1.3
  uint32_t memoryKiB = 0, passes = 0, lanes = 0;
  std::vector<uint8_t> salt, hash;
};

class argon2Form final : public Form {
 public:
  explicit argon2Form(argon2Params p) : p_(std::move(p)) {}

  bool Verify(std::string_view password) const override {
    if (password.size() > MaxSlowPasswordBytes) return false;
    std::vector<uint8_t> pwd(password.begin(), password.end()), salt = p_.salt, out(p_.hash.size());
    argon2_context ctx{};
    ctx.out = out.data();
    ctx.outlen = static_cast<uint32_t>(out.size());
    ctx.pwd = pwd.data();
    ctx.pwdlen = static_cast<uint32_t>(pwd.size());
    ctx.salt = salt.data();
    ctx.saltlen = static_cast<uint32_t>(salt.size());
    ctx.t_cost = p_.passes;
    ctx.m_cost = p_.memoryKiB;
    ctx.lanes = p_.lanes;
    ctx.threads = 1;  // the verifying pool already has one thread per core
    ctx.version = p_.version;
    ctx.flags = ARGON2_FLAG_CLEAR_PASSWORD;
    const bool ok = argon2_ctx(&ctx, p_.type) == ARGON2_OK &&
                    CRYPTO_memcmp(out.data(), p_.hash.data(), out.size()) == 0;
    OPENSSL_cleanse(out.data(), out.size());
    return ok;
  }
  std::string_view Kind() const override { return p_.type == Argon2_id ? "argon2id" : "argon2i"; }

 private:
  argon2Params p_;
};

// "NAME=DIGITS" at the front of s, up to its separator.
bool takeNumber(std::string_view& s, std::string_view name, uint64_t& out) {
  if (!s.starts_with(name) || s.size() <= name.size() || s[name.size()] != '=') return false;
  s.remove_prefix(name.size() + 1);
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec == std::errc::result_out_of_range) out = UINT64_MAX;
  else if (ec != std::errc() || end == s.data()) return false;
  s.remove_prefix(static_cast<size_t>(end - s.data()));
  return true;
}

bool takeChar(std::string_view& s, char c) {
  if (s.empty() || s.front() != c) return false;
  s.remove_prefix(1);
  return true;
}

}  // namespace

ParsedForm ParseArgon2Form(std::string_view s) {
  argon2Params p{};
  std::string_view kind;
  if (s.starts_with("$argon2id$")) {
    p.type = Argon2_id, kind = "argon2id";
    s.remove_prefix(10);
  } else if (s.starts_with("$argon2i$")) {
    p.type = Argon2_i, kind = "argon2i";
    s.remove_prefix(9);
  } else {
    return tl::unexpected(std::string("unsupported argon2 variant"));
  }
  const auto malformed = [&] { return tl::unexpected("malformed " + std::string(kind) + " string"); };
  uint64_t version = 0, m = 0, t = 0, lanes = 0;
  if (s.starts_with("v=")) {
    if (!takeNumber(s, "v", version) || !takeChar(s, '$')) return malformed();
    if (version != ARGON2_VERSION_10 && version != ARGON2_VERSION_13) return malformed();
    p.version = static_cast<uint32_t>(version);
  }
  if (!takeNumber(s, "m", m) || !takeChar(s, ',') || !takeNumber(s, "t", t) || !takeChar(s, ',') ||
      !takeNumber(s, "p", lanes) || !takeChar(s, '$'))
    return malformed();
  const size_t dollar = s.find('$');
  if (dollar == std::string_view::npos) return malformed();
  auto salt = DecodeBase64(s.substr(0, dollar)), hash = DecodeBase64(s.substr(dollar + 1));
  if (!salt || !hash || salt->size() < ARGON2_MIN_SALT_LENGTH || hash->size() < ARGON2_MIN_OUTLEN ||
      hash->size() > 1024 || salt->size() > 1024 || t < 1 || lanes < 1 || lanes > maxLanes || m < 8 * lanes)
    return malformed();
  if (m > maxMemoryKiB) return tl::unexpected(std::string(kind) + " m above 262144 KiB: more than one bind may cost");
  if (t > maxPasses) return tl::unexpected(std::string(kind) + " t above 10: more than one bind may cost");
  p.memoryKiB = static_cast<uint32_t>(m);
  p.passes = static_cast<uint32_t>(t);
  p.lanes = static_cast<uint32_t>(lanes);
  p.salt = std::move(*salt);
  p.hash = std::move(*hash);
  return std::make_shared<const argon2Form>(std::move(p));
}

}  // namespace credentials::detail
