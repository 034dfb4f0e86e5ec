#pragma once
// The config backend's accounts and groups. Built once from the configuration
// and kept compact: an account is its text in an AccountStore, a group its
// name and its members' places, and equality indexes keep hashes, not values.
// Entries are made when a search or compare needs them, one at a time, so a
// million accounts fit in a few hundred megabytes.
//
// Read-only once built, so safe on any number of threads. Held by shared
// pointer: the entries of a search still being sent keep it alive past a reload.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ldap/records.h"
#include "service/config/config.h"
#include "service/config_backend/account_store.h"
#include "service/config_backend/filter_candidates.h"
#include "service/config_backend/operational_attributes.h"
#include "service/config_backend/value_index.h"

namespace veyrun {

using SharedEntry = std::shared_ptr<const ldap::Entry>;

class Directory : public std::enable_shared_from_this<Directory> {
 public:
  // Logs a WARNING naming the groups that contain themselves through MemberGroups.
  explicit Directory(const config& cfg);

  [[nodiscard]] size_t Accounts() const { return accounts_.Size(); }
  [[nodiscard]] size_t Groups() const { return groups_.size(); }
  // Made on each call (a group in use elsewhere is shared). An entry refers to
  // records the directory keeps: it is used while the directory lives, as the
  // sources of Candidates see to.
  [[nodiscard]] SharedEntry Account(uint32_t position) const;
  [[nodiscard]] SharedEntry Group(uint32_t position) const;

  // The entries a search below baseDN may match, given the equality tests its
  // filter requires (nullopt: none can be relied on), made as the server sends
  // them; with the operational attributes when withOperational. A base DN that
  // names entries offers those alone; otherwise each kind offers the entries
  // of its rarest indexed test, or all. The server applies filter and scope.
  [[nodiscard]] std::shared_ptr<const ldap::EntrySource> Candidates(
      const std::optional<std::vector<EqualityTest>>& tests, std::string_view baseDN, int scope,
      bool withOperational) const;
  // Every entry whose DN equals dn as RFC 4514 names, with the operational
  // attributes when withOperational.
  [[nodiscard]] std::vector<SharedEntry> Named(std::string_view dn, bool operational) const;

  // The account DNs and names of the members of group gid, sorted, each once.
  [[nodiscard]] std::vector<std::string> MemberDNs(int64_t gid) const;
  [[nodiscard]] std::vector<std::string> MemberNames(int64_t gid) const;
  // "cn=NAME,ou=groups,BASE" of the groups with these IDs, sorted, each once.
  [[nodiscard]] std::vector<std::string> GroupDNs(const std::vector<int64_t>& gids) const;

 private:
  friend class directorySource;

  // Which entries of one kind a search is offered.
  struct offer {
    bool all = false;
    std::span<const uint32_t> positions;  // into an index, unless owned
    std::vector<uint32_t> owned;          // positions worked out for this search
    uint8_t kinds = 0;                    // accounts: all of these kinds (a mask of 1 << kind)
    size_t count = 0;
    [[nodiscard]] std::span<const uint32_t> list() const { return owned.empty() ? positions : owned; }
  };
  // An account's object classes; each kind shares one record.
  enum kind : uint8_t { person, personWithKeys, disabledPerson, application, kinds };

  struct group {
    std::string name, dn;
    int64_t gid = 0;
  };
  // Accounts with the same primary, other and nested groups share these.
  struct groupSet {
    std::vector<int64_t> gids;     // ascending
    std::vector<uint32_t> groups;  // places in groups_ of groups with those IDs, ascending
    ldap::EntryAttributePtr memberOf;
  };
  struct primary {
    ldap::EntryAttributePtr ou, gidNumber;
  };
  struct members {
    std::vector<uint32_t> byDN, byName;  // account places in DN and in name order, each value once
  };

  void buildAccounts(const config& cfg);
  void buildMembers();
  void buildAccountIndexes();
  void buildGroupIndexes();

  [[nodiscard]] kind kindOf(uint32_t account) const;
  // What an indexed test offers of each kind; nullopt for an attribute not indexed.
  [[nodiscard]] std::optional<offer> accountsFor(const EqualityTest& test) const;
  [[nodiscard]] std::optional<offer> groupsFor(const EqualityTest& test) const;
  [[nodiscard]] offer groupsOfAccounts(std::span<const uint32_t> accounts) const;
  // The places of the accounts and groups whose DN is dn in normal form.
  [[nodiscard]] std::pair<std::vector<uint32_t>, std::vector<uint32_t>> placesNamed(std::string_view dn) const;
  [[nodiscard]] SharedEntry withOperational(SharedEntry entry, bool wanted) const;

  std::string baseDN_;
  AccountStore accounts_{0, 0};
  std::vector<group> groups_;
  std::vector<groupSet> groupSets_;
  std::vector<primary> primaries_;
  std::unordered_map<int64_t, members> members_;  // by group ID
  std::unordered_map<int64_t, std::vector<uint32_t>> groupsWithID_;
  OperationalAttributes operational_;

  // Records the same in many entries.
  ldap::EntryAttributePtr classes_[kinds], groupClasses_, active_, inactive_, shadowExpire_, defaultShell_;
  size_t ofKind_[kinds] = {};
  std::vector<std::string> lowerClasses_[kinds + 1];  // per kind, then the groups'; lower-cased

  // Account indexes: the names (uid and cn), numbers, groups, addresses,
  // identities and DNs (in normal form) that searches look accounts up by.
  ValueIndex uid_, uidNumber_, gidNumber_, memberOf_, mail_, entryUUID_, accountDN_;
  ValueIndex groupCN_, groupGID_, groupUUID_, groupDN_;

  mutable std::mutex madeGroupsMutex_;
  mutable std::vector<std::weak_ptr<const ldap::Entry>> madeGroups_;  // per group: while some search holds it
};

}  // namespace veyrun
