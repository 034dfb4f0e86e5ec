#include "service/config_backend/operational_attributes.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <ctime>

#include <fmt/format.h>

#include "base/ascii.h"
#include "ldap/casefold.h"
#include "ldap/dn.h"
#include "service/config_backend/entry_records.h"

namespace veyrun {

namespace {

// This project's namespace for name-based UUIDs: fixed forever, or every
// application that stored an entryUUID loses track of its users.
constexpr std::array<unsigned char, 16> uuidNamespace = {0x13, 0xa6, 0x4f, 0xf8, 0x2d, 0x32, 0x4c, 0xd1,
                                                         0xb3, 0x47, 0xed, 0xa5, 0x37, 0x02, 0xd0, 0xe9};

// Fetched once: OpenSSL 3 otherwise looks it up under a lock for each digest.
const EVP_MD* sha1() {
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
  static const EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  if (fetched) return fetched;
#endif
  return EVP_sha1();
}

}  // namespace

std::string NameUUID(std::string_view name) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = ctx && EVP_DigestInit_ex(ctx, sha1(), nullptr) == 1 &&
                  EVP_DigestUpdate(ctx, uuidNamespace.data(), uuidNamespace.size()) == 1 &&
                  EVP_DigestUpdate(ctx, name.data(), name.size()) == 1 &&
                  EVP_DigestFinal_ex(ctx, digest.data(), &len) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) throw std::runtime_error("SHA-1 unavailable");
  digest[6] = static_cast<unsigned char>((digest[6] & 0x0f) | 0x50);  // version 5
  digest[8] = static_cast<unsigned char>((digest[8] & 0x3f) | 0x80);  // RFC 4122 variant
  // Made once per entry at start-up: digits by table, not by formatting.
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 0x0f]);
  }
  return out;
}

std::string GeneralizedTime(std::chrono::system_clock::time_point t) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  return fmt::format("{:04}{:02}{:02}{:02}{:02}{:02}Z", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                     utc.tm_hour, utc.tm_min, utc.tm_sec);
}

OperationalAttributes::OperationalAttributes(std::chrono::system_clock::time_point modified)
    : created_(SharedRecord("createTimestamp", {GeneralizedTime(modified)})),
      modified_(SharedRecord("modifyTimestamp", {GeneralizedTime(modified)})),
      hasSubordinates_(SharedRecord("hasSubordinates", {"FALSE"})) {}

bool OperationalAttributes::Names(std::string_view attribute) {
  static constexpr std::string_view names[] = {"entryUUID", "entryDN", "createTimestamp", "modifyTimestamp",
                                               "hasSubordinates"};
  // Asked for every attribute a search names: the first octet settles most.
  // Only U+0130 and U+212A fold to ASCII letters (i and k), and no name here
  // starts with either, so another first octet is none of them.
  switch (attribute.empty() ? 0 : base::LowerASCII(attribute[0])) {
    case 'e':
    case 'c':
    case 'm':
    case 'h': break;
    default: return false;
  }
  return std::any_of(std::begin(names), std::end(names),
                     [&](std::string_view name) { return ldap::EqualFold(name, attribute); });
}

std::string OperationalAttributes::UUIDOf(std::string_view dn) {
  const auto normal = ldap::NormalizeDN(dn);
  return NameUUID(normal ? *normal : ldap::ToLower(dn));
}

std::shared_ptr<const ldap::Entry> OperationalAttributes::With(const ldap::Entry& entry) const {
  auto out = std::make_shared<ldap::Entry>();
  out->DN = entry.DN;
  out->Attributes.reserve(entry.Attributes.size() + 5);
  out->Attributes.insert(out->Attributes.end(), entry.Attributes.begin(), entry.Attributes.end());
  EntryRecords own(2);
  out->Attributes.push_back(own.Add("entryUUID", {UUIDOf(entry.DN)}));
  out->Attributes.push_back(own.Add("entryDN", {entry.DN}));
  out->Attributes.push_back(created_);
  out->Attributes.push_back(modified_);
  out->Attributes.push_back(hasSubordinates_);
  out->Operational = 5;
  return out;
}

}  // namespace veyrun
