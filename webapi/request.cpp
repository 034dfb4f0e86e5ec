#include "webapi/detail/request.h"

#include <array>
#include <climits>
#include <cstdint>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "base/ascii.h"
#include "net/url.h"

namespace veyrun {
namespace {

// RFC 4648 base64 with padding; false on any other character or a bad length.
// EVP_DecodeBlock alone is laxer (it skips surrounding blanks and takes '='
// anywhere), so the alphabet and the padding are checked first.
bool decodeBase64(std::string_view in, std::string& out) {
  static constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (in.size() % 4 != 0 || in.size() > INT_MAX) return false;
  const size_t padding = in.ends_with("==") ? 2 : in.ends_with('=') ? 1 : 0;
  if (in.substr(0, in.size() - padding).find_first_not_of(alphabet) != std::string_view::npos) return false;
  out.resize(in.size() / 4 * 3);
  const int decoded = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  if (decoded < 0) return false;
  out.resize(static_cast<size_t>(decoded) - padding);
  return true;
}

// Compares digests so that neither the content nor the length of the token leaks
// through timing.
bool sameSecret(std::string_view given, std::string_view token) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> a{}, b{};
  unsigned int aLen = 0, bLen = 0;
  if (EVP_Digest(given.data(), given.size(), a.data(), &aLen, EVP_sha256(), nullptr) != 1 ||
      EVP_Digest(token.data(), token.size(), b.data(), &bLen, EVP_sha256(), nullptr) != 1)
    return false;
  return aLen == bLen && CRYPTO_memcmp(a.data(), b.data(), aLen) == 0;
}

std::string_view trimSpaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool Authorized(std::string_view authorization, std::string_view secretToken) {
  if (secretToken.empty()) return true;
  // RFC 9110 11.6.2: credentials = auth-scheme [ 1*SP token68 ]; the scheme is case-insensitive.
  authorization = trimSpaces(authorization);
  const size_t space = authorization.find(' ');
  if (space == std::string_view::npos) return false;
  const std::string_view scheme = authorization.substr(0, space);
  const std::string_view credentials = trimSpaces(authorization.substr(space + 1));
  if (base::EqualFoldASCII(scheme, "Bearer")) return sameSecret(credentials, secretToken);
  if (!base::EqualFoldASCII(scheme, "Basic")) return false;
  std::string userPass;
  if (!decodeBase64(credentials, userPass)) return false;
  // RFC 7617 2: the user-id cannot contain a colon, so the password is all after the first.
  const size_t colon = userPass.find(':');
  if (colon == std::string::npos) return false;
  return sameSecret(std::string_view(userPass).substr(colon + 1), secretToken);
}

std::string DetectContentType(std::string_view body) {
  // The HTML signatures of the WHATWG MIME sniffing standard (7.1): a tag name,
  // case-insensitive, followed by a blank or '>'.
  static constexpr std::string_view htmlTags[] = {
      "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
      "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"};
  std::string_view s = body.substr(0, 512);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' ||
                        s.front() == '\r' || s.front() == '\f'))
    s.remove_prefix(1);
  for (std::string_view tag : htmlTags) {
    if (s.size() <= tag.size() || !base::EqualFoldASCII(s.substr(0, tag.size()), tag)) continue;
    const char next = s[tag.size()];
    if (next == ' ' || next == '>') return "text/html; charset=utf-8";
  }
  for (unsigned char c : body.substr(0, 512))
    if (c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f))
      return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

bool RequestPath(std::string_view target, std::string& path) {
  // RFC 9112 3.2.2: absolute-form ("http://host/path") is accepted from any client.
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() >= scheme.size() && base::EqualFoldASCII(target.substr(0, scheme.size()), scheme)) {
      target.remove_prefix(scheme.size());
      const size_t slash = target.find_first_of("/?");
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
      if (target.starts_with('?')) target = "/";
      break;
    }
  }
  if (!target.starts_with('/')) return false;
  if (const size_t q = target.find_first_of("?#"); q != std::string_view::npos) target = target.substr(0, q);
  return net::PercentDecode(target, path);
}

}  // namespace veyrun
