/*
 * Makes and checks the cookies of paged searches. A cookie is 32 octets: the place in clear, then
 * a keyed tag over that place and the request's fields. pageOffset computes the tag again from the
 * request that brings the cookie back, so a cookie used with a different search yields nullopt.
 */
#include "ldap/server/detail/paging.h"

#include <array>
#include <cstring>
#include <mutex>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "ldap/control/control.h"
#include "ldap/filter/filter.h"

namespace ldap {
namespace {

constexpr size_t offsetSize = 16;  // the position, then the entries sent
constexpr size_t tagSize = 16;  // of the 32 octets of HMAC-SHA256; forging stays out of reach

const std::array<unsigned char, 32>& processKey() {
  // Initialised once, even with concurrent first calls, so one key serves every cookie while the
  // process runs.
  static const std::array<unsigned char, 32> key = [] {
    std::array<unsigned char, 32> k{};
    if (RAND_bytes(k.data(), static_cast<int>(k.size())) != 1) {
      // Without randomness cookies still work; they are only easier to forge.
      for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<unsigned char>(i * 131 + 7);
    }
    return k;
  }();
  return key;
}

// Each field with its length in front, so no two requests share an input.
void appendField(std::string& out, std::string_view field) {
  // With the lengths, the attributes "ab", "c" and "a", "bc" give different input although their
  // letters join alike.
  uint64_t n = field.size();
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  out.append(field);
}

std::string offsetOctets(PagePlace place) {
  std::string out;
  // Highest octet first: position 258 becomes six zero octets, then 01 02. pageOffset reads the
  // same order.
  for (uint64_t n : {place.Position, place.Sent})
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  return out;
}

std::string tagOf(std::string_view offset, const SearchRequest& r) {
  std::string input;
  appendField(input, offset);
  appendField(input, r.BaseDN);
  // The page size is not part of the input, so a client may change it between pages.
  appendField(input, std::to_string(r.Scope) + "," + std::to_string(r.DerefAliases) + "," +
                         std::to_string(r.SizeLimit) + "," + (r.TypesOnly ? "1" : "0"));
  appendField(input, FilterText(r));
  // Order counts: the same attributes listed differently give another tag.
  for (const auto& a : r.Attributes) appendField(input, a);
  const auto& key = processKey();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest, &length);
  return std::string(reinterpret_cast<const char*>(digest), tagSize);
}

}  // namespace

std::string pageCookie(PagePlace place, const SearchRequest& request) {
  std::string octets = offsetOctets(place);
  return octets + tagOf(octets, request);
}

std::optional<PagePlace> pageOffset(const ber::Octets& cookie, const SearchRequest& request) {
  // The first page brings no cookie, so there is no tag to check.
  if (cookie.empty()) return PagePlace{};
  // The exact length is needed before the copy and the comparison below, which read fixed ranges.
  if (cookie.size() != offsetSize + tagSize) return std::nullopt;
  std::string octets(cookie.begin(), cookie.begin() + offsetSize);
  std::string tag = tagOf(octets, request);
  // Takes the same time wherever the first difference lies.
  if (CRYPTO_memcmp(tag.data(), cookie.data() + offsetSize, tagSize) != 0) return std::nullopt;
  PagePlace place;
  // Octets 0 to 7 shift into Position, 8 to 15 into Sent. Without the unsigned cast, an octet of
  // 0x80 or more could sign-extend and set the higher bits.
  for (size_t i = 0; i < offsetSize; ++i)
    (i < 8 ? place.Position : place.Sent) = ((i < 8 ? place.Position : place.Sent) << 8) |
                                            static_cast<unsigned char>(octets[i]);
  return place;
}

// In a response, an empty cookie tells the client that no page follows.
std::string encodePagingControls(uint32_t size, std::string_view cookie) {
  ControlPaging control(size, ber::Octets(cookie.begin(), cookie.end()));
  return encodeControls({std::make_shared<ControlPaging>(std::move(control))})->Bytes();
}

}  // namespace ldap
