// Crypt strings, verified by libxcrypt: bcrypt, SHA-crypt, yescrypt, scrypt.
// The parser reads only what bounds the cost; libxcrypt checks the rest when
// it hashes, and a string it cannot hash never matches.
#include <crypt.h>
#include <openssl/crypto.h>

#include <array>
#include <charconv>
#include <cstring>
#include <memory>

#include "credentials/detail/form.h"
#include "credentials/stored_hash.h"

namespace credentials::detail {

namespace {

constexpr int maxBcryptCost = 14;
constexpr uint64_t maxIterations = 10'000'000;
constexpr uint64_t maxMemoryBytes = uint64_t{256} << 20;

// The crypt alphabet, where '.' is 0: scrypt's and yescrypt's parameters.
constexpr std::string_view itoa64 = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

class cryptForm final : public Form {
 public:
  cryptForm(std::string_view setting, std::string_view kind) : setting_(setting), kind_(kind) {}

  bool Verify(std::string_view password) const override {
    // A C string: a password with a NUL in it would be cut short there.
    if (password.size() > MaxSlowPasswordBytes || password.find('\0') != std::string_view::npos) return false;
    const std::string phrase(password);
    auto data = std::make_unique<crypt_data>();
    const char* out = crypt_rn(phrase.c_str(), setting_.c_str(), data.get(), sizeof *data);
    const bool ok = out && std::strlen(out) == setting_.size() &&
                    CRYPTO_memcmp(out, setting_.data(), setting_.size()) == 0;
    OPENSSL_cleanse(data.get(), sizeof *data);  // out points into it
    return ok;
  }
  std::string_view Kind() const override { return kind_; }

 private:
  std::string setting_;
  std::string_view kind_;
};

// yescrypt's variable-length integers (libxcrypt's decode64_uint32).
bool decodeVariable(std::string_view& s, uint32_t min, uint64_t& out) {
  if (s.empty()) return false;
  size_t c = itoa64.find(s.front());
  if (c == std::string_view::npos) return false;
  s.remove_prefix(1);
  uint64_t start = 0, end = 47, chars = 1, bits = 0;
  out = min;
  while (c > end) {
    out += (end + 1 - start) << bits;
    start = end + 1;
    end = start + (62 - end) / 2;
    ++chars;
    bits += 6;
  }
  out += (c - start) << bits;
  while (--chars) {
    if (s.empty()) return false;
    c = itoa64.find(s.front());
    if (c == std::string_view::npos) return false;
    s.remove_prefix(1);
    out += static_cast<uint64_t>(c) << bits;
    bits += 6;
  }
  return true;
}

ParsedForm tooCostly(std::string_view kind, std::string_view what) {
  return tl::unexpected(std::string(kind) + " " + std::string(what) + ": more than one bind may cost");
}

ParsedForm malformed(std::string_view kind) { return tl::unexpected("malformed " + std::string(kind) + " string"); }

ParsedForm bcrypt(std::string_view s) {
  // $2b$NN$ then 22 characters of salt and 31 of hash.
  constexpr std::string_view kind = "bcrypt";
  if (s.size() != 60 || s[6] != '$') return malformed(kind);
  int cost = 0;
  if (std::from_chars(s.data() + 4, s.data() + 6, cost).ptr != s.data() + 6 || cost < 4) return malformed(kind);
  if (cost > maxBcryptCost) return tooCostly(kind, "cost above 14");
  return std::make_shared<const cryptForm>(s, kind);
}

ParsedForm shaCrypt(std::string_view s, std::string_view kind) {
  std::string_view rest = s.substr(3);
  if (rest.starts_with("rounds=")) {
    rest.remove_prefix(7);
    uint64_t rounds = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), rounds);
    if (ec == std::errc::result_out_of_range) return tooCostly(kind, "rounds above 10,000,000");
    if (ec != std::errc() || end == rest.data() || end == rest.data() + rest.size() || *end != '$')
      return malformed(kind);
    if (rounds > maxIterations) return tooCostly(kind, "rounds above 10,000,000");
    rest.remove_prefix(static_cast<size_t>(end - rest.data()) + 1);
  }
  if (rest.find('$') == std::string_view::npos) return malformed(kind);
  return std::make_shared<const cryptForm>(s, kind);
}

// $7$: N as one character of log2, then r and p as five characters each.
ParsedForm scrypt(std::string_view s) {
  constexpr std::string_view kind = "scrypt";
  if (s.size() < 14) return malformed(kind);
  const size_t log2N = itoa64.find(s[3]);
  uint64_t r = 0;
  for (size_t i = 0; i < 5; ++i) {
    const size_t c = itoa64.find(s[4 + i]);
    if (c == std::string_view::npos) return malformed(kind);
    r |= static_cast<uint64_t>(c) << (6 * i);
  }
  if (log2N == std::string_view::npos || log2N < 1 || r == 0) return malformed(kind);
  if (log2N > 28 || 128 * r * (uint64_t{1} << log2N) > maxMemoryBytes) return tooCostly(kind, "memory above 256 MiB");
  return std::make_shared<const cryptForm>(s, kind);
}

// $y$: a flavour, log2 N and r, then optional parameters, then the salt.
ParsedForm yescrypt(std::string_view s) {
  constexpr std::string_view kind = "yescrypt";
  std::string_view params = s.substr(3);
  uint64_t flavour = 0, log2N = 0, r = 0;
  if (!decodeVariable(params, 0, flavour) || !decodeVariable(params, 1, log2N) ||
      !decodeVariable(params, 1, r) || s.find('$', 3) == std::string_view::npos)
    return malformed(kind);
  if (log2N > 28 || r > (uint64_t{1} << 20) || 128 * r * (uint64_t{1} << log2N) > maxMemoryBytes)
    return tooCostly(kind, "memory above 256 MiB");
  return std::make_shared<const cryptForm>(s, kind);
}

}  // namespace

ParsedForm ParseCryptForm(std::string_view s) {
  // The hash after the last '$', in crypt characters, as long as its form writes it.
  const auto hashLength = [&](size_t want) {
    const size_t last = s.rfind('$');
    const std::string_view hash = s.substr(last + 1);
    return hash.size() == want && hash.find_first_not_of(itoa64) == std::string_view::npos &&
           crypt_checksalt(std::string(s).c_str()) != CRYPT_SALT_INVALID;
  };
  ParsedForm form = tl::unexpected(std::string("unsupported crypt form"));
  size_t length = 0;
  if (s.starts_with("$2b$") || s.starts_with("$2a$") || s.starts_with("$2y$")) {
    form = bcrypt(s);
    length = 53;  // salt and hash in one run
  } else if (s.starts_with("$6$")) {
    form = shaCrypt(s, "sha512-crypt");
    length = 86;
  } else if (s.starts_with("$5$")) {
    form = shaCrypt(s, "sha256-crypt");
    length = 43;
  } else if (s.starts_with("$7$")) {
    form = scrypt(s);
    length = 43;
  } else if (s.starts_with("$y$")) {
    form = yescrypt(s);
    length = 43;
  }
  if (form && !hashLength(length)) return malformed((*form)->Kind());
  return form;
}

}  // namespace credentials::detail
