/*
 * Picks a parser from the start of the stored text and wraps the form it returns. Text opening
 * with '{' is matched by scheme name, text opening with '$' by its prefix, and anything else is
 * refused as probable cleartext. After parsing, every question about the hash is forwarded to the
 * form. Error texts are built here with care, because they must not carry the input.
 */
#include "credentials/stored_hash.h"

#include "base/ascii.h"
#include "credentials/detail/form.h"

namespace credentials {

namespace {

using detail::ParsedForm;

// A scheme's name is told only when it looks like one: the text could be a
// password someone pasted, and it goes to the log.
std::string named(std::string_view what, std::string_view name) {
  // "{MD5}" passes and is named in the error; "{my pass}" contains a blank, so only the fixed
  // words are returned.
  const bool looksLikeName = name.size() <= 24 && name.find_first_not_of(
      "{}$ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") == std::string_view::npos;
  return looksLikeName ? std::string(what) + " " + std::string(name) : std::string(what);
}

ParsedForm parseBraced(std::string_view text) {
  const size_t close = text.find('}');
  if (close == std::string_view::npos) return tl::unexpected(std::string("not a password hash (cleartext?)"));
  // scheme keeps both braces, as the names it is compared with do.
  const std::string_view scheme = text.substr(0, close + 1), value = text.substr(close + 1);
  if (base::EqualFoldASCII(scheme, "{CRYPT}")) return detail::ParseCryptForm(value);
  if (base::EqualFoldASCII(scheme, "{ARGON2}")) return detail::ParseArgon2Form(value);
  if (base::EqualFoldASCII(scheme, "{PBKDF2-SHA256}")) return detail::ParsePBKDF2Form("SHA256", value, "{PBKDF2-SHA256}");
  if (base::EqualFoldASCII(scheme, "{PBKDF2-SHA512}")) return detail::ParsePBKDF2Form("SHA512", value, "{PBKDF2-SHA512}");
  if (base::EqualFoldASCII(scheme, "{CLEARTEXT}") || base::EqualFoldASCII(scheme, "{PLAIN}"))
    return tl::unexpected(std::string("a cleartext password, not a hash"));
  auto digest = detail::ParseDigestForm(scheme, value);
  // The digest parser's error quotes the scheme as given, so it is replaced by one that passes
  // through named().
  if (!digest && digest.error().starts_with("unknown scheme")) return tl::unexpected(named("unknown scheme", scheme));
  return digest;
}

ParsedForm parse(std::string_view text) {
  if (text.empty()) return tl::unexpected(std::string("empty"));
  if (text.front() == '{') return parseBraced(text);
  if (text.starts_with("$argon2")) return detail::ParseArgon2Form(text);
  // The prefix is 15 characters long, so the rest starts at the iteration count. Both PBKDF2 tests
  // must precede the general '$' branch, whose crypt parser does not know these prefixes.
  if (text.starts_with("$pbkdf2-sha256$")) return detail::ParsePBKDF2Form("SHA256", text.substr(15), "pbkdf2-sha256");
  if (text.starts_with("$pbkdf2-sha512$")) return detail::ParsePBKDF2Form("SHA512", text.substr(15), "pbkdf2-sha512");
  if (text.front() == '$') {
    auto crypt = detail::ParseCryptForm(text);
    // Matched by its exact text, which must stay the same as in ParseCryptForm.
    if (!crypt && crypt.error() == "unsupported crypt form") {
      // "$1$salt$hash" yields "$1$". With no second '$' nothing marks where a name ends, so an
      // empty one is passed and none of the text is told.
      const size_t end = text.find('$', 1);
      return tl::unexpected(named("unsupported form", text.substr(0, end == std::string_view::npos ? 0 : end + 1)));
    }
    return crypt;
  }
  return tl::unexpected(std::string("not a password hash (cleartext?)"));
}

}  // namespace

base::Expected<StoredHash, std::string> StoredHash::Parse(std::string_view text) {
  auto form = parse(text);
  if (!form) return tl::unexpected(std::move(form.error()));
  return StoredHash(std::move(*form));
}

bool StoredHash::Verify(std::string_view password) const { return form_->Verify(password); }
std::string_view StoredHash::Kind() const { return form_->Kind(); }
bool StoredHash::Slow() const { return form_->Slow(); }
bool StoredHash::Unsalted() const { return form_->Unsalted(); }

}  // namespace credentials
