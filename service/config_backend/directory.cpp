/*
 * Turns the configured users and groups into compact tables and hash indexes once, in the
 * constructor, and makes LDAP entries from them only when a search reaches them. Accounts and
 * groups are referred to by position, their index in accounts_ and groups_, which follows the
 * order of the configuration. buildAccounts has to fill those tables first; the index and member
 * builders then read them in parallel, each writing members of its own. A search goes through
 * Candidates, which picks the smallest set of positions an equality test allows and hands it to a
 * directorySource. The indexes compare hashes, so an offer can hold entries that do not match, and
 * the filter still has to be applied to what comes out. Once built, the methods here change only
 * madeGroups_, under its mutex.
 */
#include "service/config_backend/directory.h"

#include <algorithm>
#include <future>
#include <map>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "ldap/casefold.h"
#include "ldap/dn.h"
#include "ldap/ldap.h"
#include "logging/logging.h"
#include "service/config_backend/entry_records.h"
#include "service/config_backend/group_nesting.h"

namespace veyrun {

namespace {

// ASCII without capitals is its own lower-case form: most values are, and
// need no copy to be hashed.
bool foldsToItself(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    return static_cast<unsigned char>(c) >= 0x80 || (c >= 'A' && c <= 'Z');
  });
}

// Used for values as they go into an index. The lookups in accountsFor and groupsFor hash most
// test values as they come, so an EqualityTest has to carry its value already lower-cased, or it
// misses the index.
uint32_t hashOfValue(std::string_view value) {
  if (foldsToItself(value)) return ValueIndex::HashOf(value);
  return ValueIndex::HashOf(ldap::ToLower(value));
}

// What a DN is found by: its normal form, or the lower-cased text of one that
// is no DN (two such texts equal but for case still meet).
std::string dnKey(std::string_view dn) {
  auto normal = ldap::NormalizeDN(dn);
  return normal ? std::move(*normal) : ldap::ToLower(dn);
}

// The values in ascending order (as std::string compares them), each beside its
// index. Most comparisons are of eight octets as one integer: those after the
// prefix all values share, which for names and DNs of a numbered series is long.
std::vector<uint32_t> sortedOrder(const std::vector<std::string_view>& values) {
  // The prefix can only shrink, and checking each value against the first is enough for all of
  // them to share it. For "user0001" and "user0002" it ends at 7 octets, so the integer keys start
  // at the last digit.
  size_t common = values.empty() ? 0 : values[0].size();
  for (std::string_view v : values) {
    common = std::min(common, v.size());
    while (common > 0 && v.compare(0, common, values[0], 0, common) != 0) --common;
  }
  struct key {
    uint64_t next8;  // octets [common, common + 8), big-endian, zero beyond the end
    uint32_t index;
  };
  std::vector<key> keys;
  keys.reserve(values.size());
  for (uint32_t i = 0; i < values.size(); ++i) {
    // Big-endian packing of unsigned octets makes integer order agree with std::string order. Zero
    // padding puts a shorter value first: after the shared prefix "ab", the values "ab" and "abc"
    // get 0 and 'c' shifted to the top octet.
    uint64_t next8 = 0;
    for (size_t k = 0; k < 8; ++k)
      next8 = next8 << 8 | (common + k < values[i].size() ? static_cast<unsigned char>(values[i][common + k]) : 0u);
    keys.push_back({next8, i});
  }
  // Equal integers do not mean equal values, as the difference may lie beyond the eight octets or
  // be a real zero octet, so ties compare the whole strings. Equal strings end up next to each
  // other in no fixed order, which buildMembers relies on for dropping repeats.
  std::sort(keys.begin(), keys.end(), [&](const key& a, const key& b) {
    return a.next8 != b.next8 ? a.next8 < b.next8 : values[a.index] < values[b.index];
  });
  std::vector<uint32_t> out;
  out.reserve(keys.size());
  for (const key& k : keys) out.push_back(k.index);
  return out;
}

std::vector<std::string> fromSet(std::set<std::string> values) {
  return {std::make_move_iterator(values.begin()), std::make_move_iterator(values.end())};
}

}  // namespace

// Made per search: which of the directory's entries it is offered, made one
// at a time as the server asks for them.
class directorySource final : public ldap::EntrySource {
 public:
  directorySource(std::shared_ptr<const Directory> dir, Directory::offer accounts, Directory::offer groups,
                  bool withOperational)
      : dir_(std::move(dir)), accounts_(std::move(accounts)), groups_(std::move(groups)), operational_(withOperational) {}

  // Accounts take the first indexes and groups the rest. This is an upper bound on the entries
  // delivered, because At returns null for accounts of a kind that was not asked for.
  [[nodiscard]] size_t Size() const override { return accountsSize() + groupsSize(); }

  [[nodiscard]] SharedEntry At(size_t i) const override {
    if (i < accountsSize()) {
      // An offer by kind has no list of positions: it walks all accounts and tests each one's bit
      // in the mask. With 1000 accounts of which 40 have the kind, i runs over all 1000 and 960
      // calls return null before an entry is made.
      const bool everyPlace = accounts_.all || accounts_.kinds != 0;
      const auto position = static_cast<uint32_t>(everyPlace ? i : accounts_.list()[i]);
      if (accounts_.kinds != 0 && (accounts_.kinds & (1u << dir_->kindOf(position))) == 0) return nullptr;
      return dir_->withOperational(dir_->Account(position), operational_);
    }
    i -= accountsSize();
    const auto position = static_cast<uint32_t>(groups_.all ? i : groups_.list()[i]);
    return dir_->withOperational(dir_->Group(position), operational_);
  }

 private:
  // Must agree with the choice in At. The count of an offer by kind is smaller than this size, so
  // it serves for comparing offers and not for indexing.
  [[nodiscard]] size_t accountsSize() const {
    return accounts_.all || accounts_.kinds != 0 ? dir_->Accounts() : accounts_.list().size();
  }
  [[nodiscard]] size_t groupsSize() const { return groups_.all ? dir_->Groups() : groups_.list().size(); }

  std::shared_ptr<const Directory> dir_;  // the spans of the offers point into it
  Directory::offer accounts_, groups_;
  bool operational_;
};

// Besides the tables, this makes the records whose values are the same for many entries, such as
// the object classes and the default shell, so that entries can share them instead of holding
// copies.
Directory::Directory(const config& cfg) : baseDN_(cfg.Backend.BaseDN), operational_(cfg.Origin.Modified) {
  const std::vector<std::string> personClasses = {"posixAccount", "top", "person", "organizationalPerson",
                                                  "inetOrgPerson"};
  auto classesWith = [&](std::string extra) {
    std::vector<std::string> values = personClasses;
    values.push_back(std::move(extra));
    return SharedRecord("objectClass", std::move(values));
  };
  classes_[person] = SharedRecord("objectClass", personClasses);
  classes_[personWithKeys] = classesWith("ldapPublicKey");
  // Expired shadow accounts: SSSD's and nslcd's shadow policies refuse the login.
  classes_[disabledPerson] = classesWith("shadowAccount");
  classes_[application] = SharedRecord("objectClass", {"top", "applicationProcess"});
  groupClasses_ = SharedRecord("objectClass", {"posixGroup", "top", "groupOfNames", "groupOfUniqueNames"});
  active_ = SharedRecord("accountStatus", {"active"});
  inactive_ = SharedRecord("accountStatus", {"inactive"});
  // shadowExpire counts days from the Unix epoch, so 1 is long past.
  shadowExpire_ = SharedRecord("shadowExpire", {"1"});
  defaultShell_ = SharedRecord("loginShell", {"/bin/bash"});
  // Runs one step past the last kind: slot `kinds` holds the group classes, which groupsFor reads.
  // Adding a kind moves that slot along with it.
  for (uint8_t k = 0; k <= kinds; ++k)
    for (const std::string& c : (k < kinds ? classes_[k] : groupClasses_)->Values)
      lowerClasses_[k].push_back(ldap::ToLower(c));

  buildAccounts(cfg);
  // Sized once, before any call to Group, which indexes it by position and never resizes it.
  madeGroups_.resize(groups_.size());
  // The three take about as long as each other; the machine may have cores to spare.
  auto members = std::async(std::launch::async, [this] { buildMembers(); });
  auto groupIndexes = std::async(std::launch::async, [this] { buildGroupIndexes(); });
  buildAccountIndexes();
  // get() waits and passes on an exception from the task. Should something throw earlier, the
  // futures of std::async still wait in their destructors, so no task goes on using a half-built
  // Directory.
  groupIndexes.get();
  members.get();
}

void Directory::buildAccounts(const config& cfg) {
  groups_.reserve(cfg.Groups.size());
  std::unordered_map<int64_t, std::string_view> firstGroupName;
  for (uint32_t i = 0; i < cfg.Groups.size(); ++i) {
    const configGroup& g = cfg.Groups[i];
    groups_.push_back({g.Name, fmt::format("cn={},ou=groups,{}", g.Name, baseDN_), g.UnixID});
    // The first group with a UnixID gives accounts their ou, while groupsWithID_ keeps all of
    // them. If groups "a" and "b" both have 5001, a user with that primary group is under ou=a but
    // is a memberOf both.
    firstGroupName.try_emplace(g.UnixID, g.Name);
    groupsWithID_[g.UnixID].push_back(i);
  }
  // Empty for a gid no group has; such an account gets an empty ou in its DN and its ou record.
  // The views point into cfg.Groups, which stays in place while the constructor runs.
  auto nameOf = [&](int64_t gid) {
    auto it = firstGroupName.find(gid);
    return it == firstGroupName.end() ? std::string_view() : it->second;
  };

  const GroupNesting nesting(cfg.Groups);
  if (!nesting.InCycle().empty())
    log.Warning("Groups {} contain themselves through MemberGroups: each of them has the members of all",
                fmt::join(nesting.InCycle(), ", "));

  // Every group a user belongs to (primary, other and through nesting), worked
  // out once for each distinct pair of primary and other groups.
  std::map<std::pair<int64_t, std::vector<int64_t>>, uint32_t> setOf;
  std::unordered_map<int64_t, uint32_t> primaryOf;
  auto dnOf = [&](const configUser& u) {
    std::string dn;
    const std::string_view primaryName = nameOf(u.PrimaryGroup);
    // The 8 octets are the fixed text: 3 for "cn=", 4 for ",ou=" and 1 for the last comma. The sum
    // passed to ReserveFor below uses the same length, so a change to the DN's form has to be made
    // in both places.
    dn.reserve(u.Name.size() + primaryName.size() + baseDN_.size() + 8);
    dn.append("cn=").append(u.Name).append(",ou=").append(primaryName).append(",").append(baseDN_);
    return dn;
  };
  size_t octets = 0;
  for (const configUser& u : cfg.Users)
    octets += AccountStore::ReserveFor(u, u.Name.size() + nameOf(u.PrimaryGroup).size() + baseDN_.size() + 8);
  accounts_ = AccountStore(cfg.Users.size(), octets);

  for (const configUser& u : cfg.Users) {
    // The size before insertion is the index the new set will get, so the push_back below must
    // happen exactly when newSet is true. OtherGroups is compared in its configured order: {1, 2}
    // and {2, 1} make two sets with the same content, which costs space but changes no answer.
    auto [set, newSet] = setOf.try_emplace({u.PrimaryGroup, u.OtherGroups}, static_cast<uint32_t>(groupSets_.size()));
    if (newSet) {
      std::vector<int64_t> direct = u.OtherGroups;
      direct.push_back(u.PrimaryGroup);
      groupSet s;
      s.gids = nesting.Closure(direct);
      // Groups of the same name have the same DN, and the set keeps it once in memberOf, while
      // s.groups keeps the position of each such group. A gid without a configured group adds to
      // neither.
      std::set<std::string> dns;
      for (int64_t gid : s.gids)
        if (auto it = groupsWithID_.find(gid); it != groupsWithID_.end())
          for (uint32_t gi : it->second) {
            s.groups.push_back(gi);
            dns.insert(groups_[gi].dn);
          }
      std::sort(s.groups.begin(), s.groups.end());
      s.memberOf = SharedRecord("memberOf", fromSet(std::move(dns)));
      groupSets_.push_back(std::move(s));
    }
    // Accounts with the same primary group share one pair of ou and gidNumber records, found by
    // index.
    auto [prim, newPrimary] = primaryOf.try_emplace(u.PrimaryGroup, static_cast<uint32_t>(primaries_.size()));
    if (newPrimary)
      primaries_.push_back({SharedRecord("ou", {std::string(nameOf(u.PrimaryGroup))}),
                            SharedRecord("gidNumber", {std::to_string(u.PrimaryGroup)})});
    const AccountStore::Record record{prim->second, set->second, u.Service, u.Disabled, !u.SSHKeys.empty()};
    accounts_.Add(u, dnOf(u), record);
    // Counted after Add, because kindOf reads the stored record. The totals let accountsFor say
    // how many accounts an objectClass test would leave without visiting them.
    ++ofKind_[kindOf(static_cast<uint32_t>(accounts_.Size() - 1))];
  }
}

// The order decides: a service account is an application even when disabled, and a disabled user
// with keys is a disabledPerson. That matches Account, which leaves out the keys of disabled
// users, so no entry claims ldapPublicKey without an sshPublicKey.
Directory::kind Directory::kindOf(uint32_t account) const {
  const AccountStore::Record& r = accounts_.At(account);
  if (r.Service) return application;
  if (r.Disabled) return disabledPerson;
  return r.Keys ? personWithKeys : person;
}

// Each group's members sorted and each once, as DNs and as names: all accounts
// sorted once, then dealt out to their groups in that order. Service accounts
// are nobody's members: no group listing shows them as people.
void Directory::buildMembers() {
  const auto n = static_cast<uint32_t>(accounts_.Size());
  for (const bool byDN : {true, false}) {
    std::vector<std::string_view> values;
    values.reserve(n);
    for (uint32_t i = 0; i < n; ++i) values.push_back(byDN ? accounts_.DN(i) : accounts_.Name(i));
    for (uint32_t i : sortedOrder(values)) {
      const AccountStore::Record& r = accounts_.At(i);
      if (r.Service) continue;
      // Lists are made on first use, also for a gid that is in a closure without being a
      // configured group. Since accounts arrive in sorted order, comparing with the last one is
      // enough: two users named "ann" in one group with different primary groups appear once in
      // byName and, if their DNs differ, twice in byDN.
      for (int64_t gid : groupSets_[r.Groups].gids) {
        std::vector<uint32_t>& list = byDN ? members_[gid].byDN : members_[gid].byName;
        // Equal values sort next to each other, so a repeat is the last one added.
        if (list.empty() || values[list.back()] != values[i]) list.push_back(i);
      }
    }
  }
}

void Directory::buildAccountIndexes() {
  const auto n = static_cast<uint32_t>(accounts_.Size());
  // The DNs' normal forms and their UUIDs cost the most: on a thread of their own.
  auto identities = std::async(std::launch::async, [this, n] {
    ValueIndex::Builder dns(n), uuids(n);
    for (uint32_t i = 0; i < n; ++i) {
      // Lookups by DN build their key with dnKey too; both sides have to use the same form or
      // nothing is found.
      const std::string key = dnKey(accounts_.DN(i));
      dns.Add(ValueIndex::HashOf(key), i);
      uuids.Add(ValueIndex::HashOf(NameUUID(key)), i);
    }
    accountDN_ = std::move(dns).Build();
    entryUUID_ = std::move(uuids).Build();
  });

  // Hashed once per group set and not per account: users with the same groups reuse the same list.
  std::vector<std::vector<uint32_t>> memberOfHashes(groupSets_.size());
  for (size_t s = 0; s < groupSets_.size(); ++s)
    for (const std::string& dn : groupSets_[s].memberOf->Values) memberOfHashes[s].push_back(hashOfValue(dn));
  std::vector<uint32_t> gidHashes;
  for (const primary& p : primaries_) gidHashes.push_back(hashOfValue(p.gidNumber->Values[0]));

  ValueIndex::Builder uid(n), uidNumber(n), gidNumber(n), memberOf(3 * size_t{n}), mail(n);
  for (uint32_t i = 0; i < n; ++i) {
    const AccountStore::Record& r = accounts_.At(i);
    uid.Add(hashOfValue(accounts_.Name(i)), i);
    // Service accounts are found by name, DN and UUID only, as their entries have no uidNumber,
    // gidNumber, memberOf or mail.
    if (r.Service) continue;
    const AccountText text = accounts_.Text(i);
    uidNumber.Add(hashOfValue(text.UIDNumber), i);
    // Only the primary group counts here, as in the entry's gidNumber; the other groups are
    // reached through memberOf.
    gidNumber.Add(gidHashes[r.Primary], i);
    for (uint32_t h : memberOfHashes[r.Groups]) memberOf.Add(h, i);
    for (std::string_view address : text.Mail) mail.Add(hashOfValue(address), i);
  }
  uid_ = std::move(uid).Build();
  uidNumber_ = std::move(uidNumber).Build();
  gidNumber_ = std::move(gidNumber).Build();
  memberOf_ = std::move(memberOf).Build();
  mail_ = std::move(mail).Build();
  identities.get();
}

void Directory::buildGroupIndexes() {
  const auto n = static_cast<uint32_t>(groups_.size());
  ValueIndex::Builder cn(n), gid(n), uuid(n), dn(n);
  for (uint32_t i = 0; i < n; ++i) {
    const std::string key = dnKey(groups_[i].dn);
    cn.Add(hashOfValue(groups_[i].name), i);
    // Hashed as decimal text, the form in which a filter and the entry carry the number: 5001 goes
    // in as "5001".
    gid.Add(hashOfValue(std::to_string(groups_[i].gid)), i);
    uuid.Add(ValueIndex::HashOf(NameUUID(key)), i);
    dn.Add(ValueIndex::HashOf(key), i);
  }
  groupCN_ = std::move(cn).Build();
  groupGID_ = std::move(gid).Build();
  groupUUID_ = std::move(uuid).Build();
  groupDN_ = std::move(dn).Build();
}

// Made afresh on each call and not kept, unlike Group. The records shared by many accounts go in
// through Share, the account's own through Add.
SharedEntry Directory::Account(uint32_t position) const {
  const AccountStore::Record& r = accounts_.At(position);
  const AccountText t = accounts_.Text(position);
  auto e = std::make_shared<ldap::Entry>();
  e->DN = std::string(t.DN);
  const std::string name(t.Name);
  std::string viaLDAP = name + " via LDAP";
  if (r.Service) {
    // Nothing a name service or a people search would take for a login.
    EntryRecords own(3);
    e->Attributes = {own.Add("cn", {name}), own.Add("uid", {name}), own.Share(classes_[application]),
                     own.Add("description", {std::move(viaLDAP)})};
    return e;
  }
  // A disabled user's keys are not served: a key login must stop too.
  const bool keys = r.Keys && !r.Disabled;
  const bool ownShell = !t.LoginShell.empty(), givenName = !t.GivenName.empty(), mail = !t.Mail.empty();
  auto orName = [&](std::string_view value) { return value.empty() ? name : std::string(value); };
  auto strings = [](const std::vector<std::string_view>& views) {
    return std::vector<std::string>(views.begin(), views.end());
  };
  // Eight own records are always added: cn, uid, uidNumber, homeDirectory, description, gecos, sn
  // and displayName. A user with a shell and mail has 10. Keep the count in step with the Add
  // calls below.
  EntryRecords own(8 + ownShell + keys + givenName + mail);
  const primary& prim = primaries_[r.Primary];
  // loginShell is among the 14 attributes every person has, own or default, so ownShell is not
  // added here; a disabled user gets one more for shadowExpire.
  e->Attributes.reserve(14 + keys + givenName + mail + r.Disabled);
  e->Attributes.push_back(own.Add("cn", {name}));
  e->Attributes.push_back(own.Add("uid", {name}));
  e->Attributes.push_back(own.Share(prim.ou));
  e->Attributes.push_back(own.Add("uidNumber", {std::string(t.UIDNumber)}));
  e->Attributes.push_back(own.Share(r.Disabled ? inactive_ : active_));
  e->Attributes.push_back(own.Share(classes_[kindOf(position)]));
  e->Attributes.push_back(
      own.Add("homeDirectory", {t.HomeDirectory.empty() ? "/home/" + name : std::string(t.HomeDirectory)}));
  e->Attributes.push_back(ownShell ? own.Add("loginShell", {std::string(t.LoginShell)}) : own.Share(defaultShell_));
  // Copied here because the next line moves the string away; description has to stay before gecos.
  e->Attributes.push_back(own.Add("description", {viaLDAP}));
  e->Attributes.push_back(own.Add("gecos", {std::move(viaLDAP)}));
  e->Attributes.push_back(own.Share(prim.gidNumber));
  e->Attributes.push_back(own.Share(groupSets_[r.Groups].memberOf));
  if (keys) e->Attributes.push_back(own.Add("sshPublicKey", strings(t.SSHKeys)));
  // inetOrgPerson needs sn; both default to the name.
  e->Attributes.push_back(own.Add("sn", {orName(t.SN)}));
  e->Attributes.push_back(own.Add("displayName", {orName(t.DisplayName)}));
  if (givenName) e->Attributes.push_back(own.Add("givenName", {std::string(t.GivenName)}));
  if (mail) e->Attributes.push_back(own.Add("mail", strings(t.Mail)));
  if (r.Disabled) e->Attributes.push_back(own.Share(shadowExpire_));
  return e;
}

// madeGroups_ holds weak references: searches running at the same time share one entry, and its
// member lists are freed when the last holder lets go. The mutex is not held while the entry is
// built, so a large group does not hold up requests for others.
SharedEntry Directory::Group(uint32_t position) const {
  {
    std::lock_guard lock(madeGroupsMutex_);
    if (SharedEntry made = madeGroups_[position].lock()) return made;
  }
  const group& g = groups_[position];
  std::vector<std::string> dns, names;
  // Members are stored by gid, so groups with the same UnixID list the same people. A gid nobody
  // belongs to leaves both lists empty.
  if (auto it = members_.find(g.gid); it != members_.end()) {
    dns.reserve(it->second.byDN.size());
    for (uint32_t a : it->second.byDN) dns.emplace_back(accounts_.DN(a));
    names.reserve(it->second.byName.size());
    for (uint32_t a : it->second.byName) names.emplace_back(accounts_.Name(a));
  }
  auto e = std::make_shared<ldap::Entry>();
  e->DN = g.dn;
  EntryRecords own(6);
  // uniqueMember uses dns before member moves it away. Braced initializers are evaluated left to
  // right, so these two must keep their order.
  e->Attributes = {
      own.Add("cn", {g.name}),
      own.Add("description", {g.name + " via LDAP"}),
      own.Add("gidNumber", {std::to_string(g.gid)}),
      own.Share(groupClasses_),
      own.Add("uniqueMember", dns),
      own.Add("memberUid", std::move(names)),
      own.Add("member", std::move(dns)),
  };
  std::lock_guard lock(madeGroupsMutex_);
  // Another search may have made it meanwhile: one copy is kept in use.
  if (SharedEntry made = madeGroups_[position].lock()) return made;
  madeGroups_[position] = e;
  return e;
}

SharedEntry Directory::withOperational(SharedEntry entry, bool wanted) const {
  return wanted ? operational_.With(*entry) : entry;
}

// The union of the accounts' groups, nested ones included. Accounts in groups {0, 2} and {2, 3}
// give 0, 2, 2, 3 after sorting and 0, 2, 3 with a count of 3 at the end. Service accounts add
// nothing, as buildMembers lists them nowhere.
Directory::offer Directory::groupsOfAccounts(std::span<const uint32_t> accounts) const {
  offer out;
  for (uint32_t a : accounts) {
    const AccountStore::Record& r = accounts_.At(a);
    if (r.Service) continue;
    const auto& groups = groupSets_[r.Groups].groups;
    out.owned.insert(out.owned.end(), groups.begin(), groups.end());
  }
  std::sort(out.owned.begin(), out.owned.end());
  out.owned.erase(std::unique(out.owned.begin(), out.owned.end()), out.owned.end());
  out.count = out.owned.size();
  return out;
}

// An empty offer and nullopt mean opposite things: the first says that no account can match, the
// second that this attribute cannot narrow the search. Attribute names are compared in lower case.
std::optional<Directory::offer> Directory::accountsFor(const EqualityTest& test) const {
  const std::string_view a = test.Attribute;
  const ValueIndex* index = nullptr;
  if (a == "uid" || a == "cn") index = &uid_;
  else if (a == "uidnumber") index = &uidNumber_;
  else if (a == "gidnumber") index = &gidNumber_;
  else if (a == "memberof") index = &memberOf_;
  else if (a == "mail") index = &mail_;
  else if (a == "entryuuid") index = &entryUUID_;
  if (index) {
    offer out;
    out.positions = index->Find(ValueIndex::HashOf(test.Value));
    out.count = out.positions.size();
    return out;
  }
  if (a == "objectclass") {
    offer out;
    for (uint8_t k = 0; k < kinds; ++k) {
      const auto& lower = lowerClasses_[k];
      if (std::find(lower.begin(), lower.end(), test.Value) != lower.end()) {
        // One bit for each kind that has the class. "ldappublickey" sets a single bit, "top" sets
        // all of them with a count equal to the number of accounts, and an unknown class leaves
        // mask and count at zero, which offers nothing.
        out.kinds = static_cast<uint8_t>(out.kinds | 1u << k);
        out.count += ofKind_[k];
      }
    }
    return out;
  }
  // Group attributes no account holds.
  if (a == "memberuid" || a == "uniquemember" || a == "member") return offer{};
  // Attributes without an index, such as sn or homeDirectory, end here and must not return an
  // empty offer, which would hide matching accounts.
  return std::nullopt;
}

std::optional<Directory::offer> Directory::groupsFor(const EqualityTest& test) const {
  const std::string_view a = test.Attribute;
  const ValueIndex* index = nullptr;
  if (a == "cn") index = &groupCN_;
  else if (a == "gidnumber") index = &groupGID_;
  else if (a == "entryuuid") index = &groupUUID_;
  if (index) {
    offer out;
    out.positions = index->Find(ValueIndex::HashOf(test.Value));
    out.count = out.positions.size();
    return out;
  }
  // Members are found from their accounts: the groups keep no values to index.
  if (a == "memberuid") return groupsOfAccounts(uid_.Find(ValueIndex::HashOf(test.Value)));
  // The value is normalized as the keys of accountDN_ were, so "CN=ann, OU=staff" followed by the
  // base finds the account however it was typed.
  if (a == "uniquemember" || a == "member")
    return groupsOfAccounts(accountDN_.Find(ValueIndex::HashOf(dnKey(test.Value))));
  // All groups have the same object classes, so this test leaves either all of them or none.
  if (a == "objectclass") {
    const auto& lower = lowerClasses_[kinds];
    if (std::find(lower.begin(), lower.end(), test.Value) == lower.end()) return offer{};
    offer out;
    out.all = true;
    out.count = groups_.size();
    return out;
  }
  // Account attributes that no group entry has.
  if (a == "uid" || a == "uidnumber" || a == "memberof" || a == "mail") return offer{};
  return std::nullopt;
}

// Returns account positions first and group positions second. There can be several of each, since
// configured names may repeat or differ only in letter case.
std::pair<std::vector<uint32_t>, std::vector<uint32_t>> Directory::placesNamed(std::string_view dn) const {
  const std::string key = dnKey(dn);
  const uint32_t hash = ValueIndex::HashOf(key);
  std::pair<std::vector<uint32_t>, std::vector<uint32_t>> out;
  // The indexes may offer another DN of the same hash.
  for (uint32_t a : accountDN_.Find(hash))
    if (dnKey(accounts_.DN(a)) == key) out.first.push_back(a);
  for (uint32_t g : groupDN_.Find(hash))
    if (dnKey(groups_[g].dn) == key) out.second.push_back(g);
  return out;
}

std::shared_ptr<const ldap::EntrySource> Directory::Candidates(
    const std::optional<std::vector<EqualityTest>>& tests, std::string_view baseDN, int scope,
    bool withOperational) const {
  // Both offers start out empty, so a base-scope search at a DN that names no entry is offered
  // nothing.
  offer accounts, groups;
  // Most searches start at the configured base, which names no entry.
  auto [namedAccounts, namedGroups] =
      baseDN == baseDN_ ? std::pair<std::vector<uint32_t>, std::vector<uint32_t>>() : placesNamed(baseDN);
  if (!namedAccounts.empty() || !namedGroups.empty()) {
    // Entries have nothing below them: a search at one finds that one or nothing.
    accounts.owned = std::move(namedAccounts);
    // The scope is not looked at here, nor are the tests; the server applies scope and filter to
    // what is offered.
    groups.owned = std::move(namedGroups);
  } else if (scope != ldap::ScopeBaseObject) {
    accounts.all = groups.all = true;
    accounts.count = accounts_.Size();
    groups.count = groups_.size();
    // Keeping the smallest offer of any one test is right only if an entry must pass every test to
    // match. For objectClass=posixAccount and uid=ann among 1000 users, the first offers up to
    // 1000 and the second about one, which wins. Without tests everything is offered. Accounts and
    // groups are narrowed separately, so each may end up using a different test.
    for (size_t i = 0; tests && i < tests->size(); ++i) {
      if (auto o = accountsFor((*tests)[i]); o && o->count < accounts.count) accounts = std::move(*o);
      if (auto o = groupsFor((*tests)[i]); o && o->count < groups.count) groups = std::move(*o);
    }
  }
  // The source shares ownership because its spans point into the indexes. shared_from_this needs
  // the Directory to be held by a shared_ptr already.
  return std::make_shared<directorySource>(shared_from_this(), std::move(accounts), std::move(groups),
                                           withOperational);
}

std::vector<SharedEntry> Directory::Named(std::string_view dn, bool operational) const {
  auto [accounts, groups] = placesNamed(dn);
  std::vector<SharedEntry> out;
  for (uint32_t a : accounts) out.push_back(withOperational(Account(a), operational));
  for (uint32_t g : groups) out.push_back(withOperational(Group(g), operational));
  return out;
}

// In ascending order, as buildMembers left them; empty for a gid nobody belongs to.
std::vector<std::string> Directory::MemberDNs(int64_t gid) const {
  std::vector<std::string> out;
  if (auto it = members_.find(gid); it != members_.end())
    for (uint32_t a : it->second.byDN) out.emplace_back(accounts_.DN(a));
  return out;
}

std::vector<std::string> Directory::MemberNames(int64_t gid) const {
  std::vector<std::string> out;
  if (auto it = members_.find(gid); it != members_.end())
    for (uint32_t a : it->second.byName) out.emplace_back(accounts_.Name(a));
  return out;
}

// A gid without a group adds nothing, and the set keeps a DN once even if gids repeat or groups
// share a name.
std::vector<std::string> Directory::GroupDNs(const std::vector<int64_t>& gids) const {
  std::set<std::string> dns;
  for (int64_t gid : gids)
    if (auto it = groupsWithID_.find(gid); it != groupsWithID_.end())
      for (uint32_t g : it->second) dns.insert(groups_[g].dn);
  return fromSet(std::move(dns));
}

}  // namespace veyrun
