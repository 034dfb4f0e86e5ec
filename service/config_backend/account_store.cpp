/*
 * Packs the text of each account into one string and hands it back as views. Add notes where the
 * account's octets begin, then appends its fields in a fixed order, each after its length; the
 * readers start at that offset and walk the same order, so the two sides must change together. A
 * position is the number of earlier Add calls. It must be below Size, and views last only until
 * the next Add.
 */
#include "service/config_backend/account_store.h"

namespace veyrun {

namespace {

// Lengths as 7-bit groups, low first: one octet for any field under 128.
size_t lengthSize(size_t n) {
  // 127 needs one octet, 128 needs two and 16384 needs three.
  size_t octets = 1;
  for (; n >= 0x80; n >>= 7) ++octets;
  return octets;
}

// Reads a length at pos and advances past it.
size_t readLength(std::string_view text, size_t& pos) {
  size_t n = 0;
  for (unsigned shift = 0;; shift += 7) {
    const auto octet = static_cast<unsigned char>(text[pos++]);
    // The octets AC 02 give 0x2C + (2 << 7) = 44 + 256 = 300.
    n |= static_cast<size_t>(octet & 0x7f) << shift;
    if ((octet & 0x80) == 0) return n;
  }
}

std::string_view readField(std::string_view text, size_t& pos) {
  const size_t n = readLength(text, pos);
  const std::string_view field = text.substr(pos, n);
  pos += n;
  return field;
}

}  // namespace

AccountStore::AccountStore(size_t users, size_t octets) {
  records_.reserve(users);
  text_.reserve(octets);
}

size_t AccountStore::ReserveFor(const configUser& u, size_t dnSize) {
  // 20 octets hold the longest 64-bit number with its sign; two octets are allowed for each of ten
  // lengths, those of eight fields and two lists. A low estimate only costs a reallocation.
  size_t n = dnSize + u.Name.size() + 20 + u.HomeDirectory.size() + u.LoginShell.size() + u.SN.size() +
             u.DisplayName.size() + u.GivenName.size() + 10 * 2 + 2;
  for (const auto& m : u.Mail) n += m.size() + lengthSize(m.size());
  for (const auto& k : u.SSHKeys) n += k.size() + lengthSize(k.size());
  return n;
}

void AccountStore::putLength(size_t n) {
  for (; n >= 0x80; n >>= 7) text_.push_back(static_cast<char>(0x80 | (n & 0x7f)));
  text_.push_back(static_cast<char>(n));
}

void AccountStore::put(std::string_view field) {
  putLength(field.size());
  text_.append(field);
}

// A list is its length, then its fields.
void AccountStore::put(const std::vector<std::string>& fields) {
  putLength(fields.size());
  for (const auto& f : fields) put(f);
}

void AccountStore::Add(const configUser& u, std::string_view dn, Record record) {
  // The offset is taken before the first put, while text_ still ends where this account begins.
  records_.push_back({text_.size(), record});
  put(dn);
  put(u.Name);
  put(std::to_string(u.UnixID));
  put(u.HomeDirectory);
  put(u.LoginShell);
  put(u.SN);
  put(u.DisplayName);
  put(u.GivenName);
  put(u.Mail);
  put(u.SSHKeys);
}

std::string_view AccountStore::DN(uint32_t position) const {
  size_t pos = records_[position].Text;
  return readField(text_, pos);
}

std::string_view AccountStore::Name(uint32_t position) const {
  size_t pos = records_[position].Text;
  (void)readField(text_, pos);
  return readField(text_, pos);
}

AccountText AccountStore::Text(uint32_t position) const {
  size_t pos = records_[position].Text;
  const std::string_view text = text_;
  AccountText out;
  for (std::string_view* field : {&out.DN, &out.Name, &out.UIDNumber, &out.HomeDirectory, &out.LoginShell, &out.SN,
                                  &out.DisplayName, &out.GivenName})
    *field = readField(text, pos);
  for (auto* list : {&out.Mail, &out.SSHKeys}) {
    const size_t n = readLength(text, pos);
    list->reserve(n);
    for (size_t i = 0; i < n; ++i) list->push_back(readField(text, pos));
  }
  return out;
}

}  // namespace veyrun
