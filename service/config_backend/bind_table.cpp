/*
 * Maps a name to what a bind checks, through hash slots that point into an array of 64-octet
 * lines. Add finds or claims a slot with slotOf and writes the record; Find follows the same probe
 * path and copies the record out. Probing ends at a free slot, which exists because Add grows the
 * table before it would be more than half full. Users cannot be removed, which keeps the probe
 * chains unbroken.
 */
#include "service/config_backend/bind_table.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>

namespace veyrun {

namespace {

// The start of a record; the name's octets follow it. Copied in and out with
// memcpy, as the lines are raw bytes.
struct recordHead {
  SHA256Digest digest;
  int64_t primaryGroup;
  uint32_t nameSize;
  uint32_t user;
  uint64_t otherCredentials;
  bool hasDigest;
  bool disabled;
};

// The low bits of a name's hash: its home slot, and its tag in every slot.
uint32_t tagOf(std::string_view name) { return static_cast<uint32_t>(std::hash<std::string_view>{}(name)); }

}  // namespace

// The digest is a hash of the password already: 64 of its bits make the stamp,
// on every platform (std::hash has 32 on i386).
uint64_t CredentialStamp(const BindUser& user) {
  uint64_t stamp = 0;
  if (user.Digest) std::memcpy(&stamp, user.Digest->data(), sizeof stamp);
  return stamp ^ user.OtherCredentials;
}

BindTable::BindTable(size_t expectedUsers) {
  // 100 expected users ask for 200 slots and get 256, as the mask in slotOf needs a power of two.
  size_t slots = 16;
  while (slots < 2 * expectedUsers) slots *= 2;
  slots_.resize(slots);
  lines_.reserve(expectedUsers);
}

std::string_view BindTable::nameAt(uint32_t firstLine) const {
  const unsigned char* record = lines_[firstLine].bytes;
  recordHead head;
  std::memcpy(&head, record, sizeof head);
  // The view points into lines_, so it holds only until the next Add.
  return {reinterpret_cast<const char*>(record) + sizeof head, head.nameSize};
}

size_t BindTable::slotOf(std::string_view name, uint32_t tag) const {
  const size_t mask = slots_.size() - 1;
  // In a table of 16 slots tag 0x2F starts at slot 15, and the next slot tried is 0.
  size_t i = tag & mask;
  while (slots_[i].line != 0 && (slots_[i].tag != tag || nameAt(slots_[i].line - 1) != name)) i = (i + 1) & mask;
  return i;
}

void BindTable::resize(size_t slotCount) {
  std::vector<slot> old = std::move(slots_);
  slots_.assign(slotCount, slot{});
  const size_t mask = slotCount - 1;
  for (const slot& s : old) {
    if (s.line == 0) continue;
    size_t i = s.tag & mask;
    while (slots_[i].line != 0) i = (i + 1) & mask;
    slots_[i] = s;
  }
}

void BindTable::writeRecord(uint32_t firstLine, std::string_view name, const BindUser& user) {
  recordHead head{};
  head.digest = user.Digest.value_or(SHA256Digest{});
  head.primaryGroup = user.PrimaryGroup;
  head.nameSize = static_cast<uint32_t>(name.size());
  head.user = user.User;
  head.otherCredentials = user.OtherCredentials;
  head.hasDigest = user.Digest.has_value();
  head.disabled = user.Disabled;
  unsigned char* record = lines_[firstLine].bytes;
  std::memcpy(record, &head, sizeof head);
  std::memcpy(record + sizeof head, name.data(), name.size());
}

void BindTable::Add(std::string_view name, const BindUser& user) {
  // The ninth user makes 18 > 16 and doubles 16 slots to 32. This comes before slotOf, as resizing
  // later would leave the reference s dangling.
  if (2 * (users_ + 1) > slots_.size()) resize(std::max<size_t>(16, 2 * slots_.size()));
  const uint32_t tag = tagOf(name);
  slot& s = slots_[slotOf(name, tag)];
  if (s.line != 0) {
    // The same name has the same size, so the record fits the lines it already has.
    writeRecord(s.line - 1, name, user);
    return;
  }
  // Rounds up: 65 octets take (65 + 63) / 64 = 2 lines.
  const size_t lines = (sizeof(recordHead) + name.size() + sizeof(line) - 1) / sizeof(line);
  if (name.size() > std::numeric_limits<uint32_t>::max() ||
      lines_.size() + lines >= std::numeric_limits<uint32_t>::max())
    throw std::length_error("too many users for the bind table");
  const auto first = static_cast<uint32_t>(lines_.size());
  lines_.resize(lines_.size() + lines);
  writeRecord(first, name, user);
  s = {tag, first + 1};
  ++users_;
}

std::optional<BindUser> BindTable::Find(std::string_view name) const {
  // A default-built table has no slots until the first Add, and slotOf would index into nothing.
  if (slots_.empty()) return std::nullopt;
  const slot& s = slots_[slotOf(name, tagOf(name))];
  if (s.line == 0) return std::nullopt;
  recordHead head;
  std::memcpy(&head, lines_[s.line - 1].bytes, sizeof head);
  BindUser out;
  out.PrimaryGroup = head.primaryGroup;
  if (head.hasDigest) out.Digest = head.digest;
  out.Disabled = head.disabled;
  out.User = head.user;
  out.OtherCredentials = head.otherCredentials;
  return out;
}

}  // namespace veyrun
