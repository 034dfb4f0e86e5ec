#pragma once
// Every account's own text in one buffer: what its entry is built from when a
// search or compare needs it. A million accounts take about 170 octets each
// here, where built entries took well over a kilobyte.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "service/config/config.h"

namespace veyrun {

// One account's fields, viewing the store. Empty optional fields stand for
// the entry's defaults.
struct AccountText {
  std::string_view DN, Name, UIDNumber, HomeDirectory, LoginShell, SN, DisplayName, GivenName;
  std::vector<std::string_view> Mail, SSHKeys;
};

class AccountStore {
 public:
  // What Add keeps besides the text: an account's primary group and group set
  // are places in the caller's tables.
  struct Record {
    uint32_t Primary = 0;
    uint32_t Groups = 0;
    bool Service = false;
    bool Disabled = false;
    bool Keys = false;  // has SSH keys
  };

  // users: how many Add calls follow; octets: their text, about (ReserveFor).
  AccountStore(size_t users, size_t octets);
  [[nodiscard]] static size_t ReserveFor(const configUser& user, size_t dnSize);

  void Add(const configUser& user, std::string_view dn, Record record);

  [[nodiscard]] size_t Size() const { return records_.size(); }
  [[nodiscard]] const Record& At(uint32_t position) const { return records_[position].Record; }
  [[nodiscard]] AccountText Text(uint32_t position) const;
  // The first two fields alone, without the rest.
  [[nodiscard]] std::string_view DN(uint32_t position) const;
  [[nodiscard]] std::string_view Name(uint32_t position) const;

 private:
  struct packed {
    size_t Text = 0;  // offset of its fields in text_, each after its length
    struct Record Record;
  };
  void putLength(size_t n);
  void put(std::string_view field);
  void put(const std::vector<std::string>& fields);

  std::vector<packed> records_;
  std::string text_;
};

}  // namespace veyrun
