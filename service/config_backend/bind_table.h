#pragma once
// The users a bind can name, each with what a bind checks of it, kept so that
// a lookup reads two cache lines whatever the number of users: one slot of an
// open-addressing table and the user's record, which holds the name, the
// primary group and the password digest together. Built once at start-up;
// read-only afterwards, so safe on any number of threads.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "service/config_backend/password.h"

namespace veyrun {

// What a bind checks of one user.
struct BindUser {
  int64_t PrimaryGroup = 0;
  std::optional<SHA256Digest> Digest;  // nullopt never matches
  bool Disabled = false;                // refused even with the right password
  // The user's place in the configuration's Users: what its credentials are
  // (PassSHA256, PassHash, AppPasswords, TOTPSecret) and their verifiers.
  uint32_t User = 0;
  // 64 bits of a digest of the user's PassHash, AppPasswords and TOTPSecret;
  // 0 without them. Part of the credential stamp.
  uint64_t OtherCredentials = 0;
};

// Changes whenever what a bind checks the password against changes: a session
// bound while the user had one stamp holds while the user keeps it. 64 bits of
// hash: two credentials with one stamp are as likely as guessing it.
[[nodiscard]] uint64_t CredentialStamp(const BindUser& user);

class BindTable {
 public:
  BindTable() = default;
  explicit BindTable(size_t expectedUsers);

  // name: the key a bind DN is looked up by, compared octet by octet. A name
  // added again replaces the earlier user.
  void Add(std::string_view name, const BindUser& user);
  [[nodiscard]] std::optional<BindUser> Find(std::string_view name) const;
  [[nodiscard]] size_t Size() const { return users_; }

 private:
  // A record starts on a line of its own and takes as many lines as it needs:
  // a short name shares the line with its digest.
  struct alignas(64) line {
    unsigned char bytes[64];
  };
  struct slot {
    uint32_t tag = 0;   // low bits of the name's hash: most other names are passed without reading their record
                        // (and a resize needs no hashing)
    uint32_t line = 0;  // the record's first line + 1; 0 for a free slot
  };

  [[nodiscard]] std::string_view nameAt(uint32_t firstLine) const;
  [[nodiscard]] size_t slotOf(std::string_view name, uint32_t tag) const;  // its slot, or the free one to take
  void writeRecord(uint32_t firstLine, std::string_view name, const BindUser& user);
  void resize(size_t slotCount);

  std::vector<slot> slots_;  // a power of two long, at most half full
  std::vector<line> lines_;
  size_t users_ = 0;
};

}  // namespace veyrun
