#include "webapi/detail/request.h"

#include <array>
#include <cctype>
#include <cstdint>

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace veyrun {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// RFC 4648 base64 with padding; false on any other character or a bad length.
bool decodeBase64(std::string_view in, std::string& out) {
  if (in.size() % 4 != 0) return false;
  out.clear();
  uint32_t bits = 0;
  int count = 0;
  size_t padding = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else if (c == '=' && i + 2 >= in.size()) { v = 0; ++padding; }
    else return false;
    if (padding > 0 && c != '=') return false;  // data after padding
    bits = (bits << 6) | static_cast<uint32_t>(v);
    if (++count == 4) {
      out += static_cast<char>((bits >> 16) & 0xff);
      out += static_cast<char>((bits >> 8) & 0xff);
      out += static_cast<char>(bits & 0xff);
      bits = 0;
      count = 0;
    }
  }
  out.resize(out.size() - padding);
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

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

bool Authorized(std::string_view authorization, std::string_view secretToken) {
  if (secretToken.empty()) return true;
  // RFC 9110 11.6.2: credentials = auth-scheme [ 1*SP token68 ]; the scheme is case-insensitive.
  authorization = trimSpaces(authorization);
  const size_t space = authorization.find(' ');
  if (space == std::string_view::npos) return false;
  const std::string_view scheme = authorization.substr(0, space);
  const std::string_view credentials = trimSpaces(authorization.substr(space + 1));
  if (equalFoldASCII(scheme, "Bearer")) return sameSecret(credentials, secretToken);
  if (!equalFoldASCII(scheme, "Basic")) return false;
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
    if (s.size() <= tag.size() || !equalFoldASCII(s.substr(0, tag.size()), tag)) continue;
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
    if (target.size() >= scheme.size() && equalFoldASCII(target.substr(0, scheme.size()), scheme)) {
      target.remove_prefix(scheme.size());
      const size_t slash = target.find_first_of("/?");
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
      if (target.starts_with('?')) target = "/";
      break;
    }
  }
  if (!target.starts_with('/')) return false;
  if (const size_t q = target.find_first_of("?#"); q != std::string_view::npos) target = target.substr(0, q);
  path.clear();
  for (size_t i = 0; i < target.size(); ++i) {
    if (target[i] != '%') {
      path += target[i];
      continue;
    }
    if (i + 2 >= target.size()) return false;
    const int hi = hexValue(target[i + 1]), lo = hexValue(target[i + 2]);
    if (hi < 0 || lo < 0) return false;
    path += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

}  // namespace veyrun
