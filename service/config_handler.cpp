/*
 * Answers LDAP binds and searches from the users and groups of a configuration. The constructor
 * maps folded names to positions, decodes the password digests and builds the account and group
 * entries once; bind and search are const and only read the result. A bind DN is cut into names,
 * resolved through both maps and then checked against the user's digest. A search picks the
 * account or the group set by the filter's type and narrows it with the equality index, without
 * testing the filter on the entries. The coroutine methods only pass their arguments and the
 * peer's address on.
 */
#include "service/config_handler.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "ldap/casefold.h"
#include "ldap/filter/filter.h"
#include "ldap/ldap.h"
#include "logging/logging.h"
#include "service/filter_candidates.h"
#include "service/service_maps.h"
#include "stats/stats.h"

namespace veyrun {

namespace {

// The attributes a search may name in an equality test to be answered from
// the index: the naming and numbering attributes of accounts and groups.
const std::vector<std::string>& indexedAttributes() {
  // Lower case is needed here: EntrySet compares a looked-up name exactly with this list, though
  // it matches the entries' own names without regard to case, so "uidNumber" is indexed under
  // "uidnumber".
  static const std::vector<std::string> names = {"uid", "cn", "uidnumber", "gidnumber",
                                                 "memberuid"};
  return names;
}

ldap::EntryAttributePtr attribute(std::string name, std::vector<std::string> values) {
  auto attr = std::make_shared<ldap::EntryAttribute>();
  attr->Name = std::move(name);
  attr->Values = std::move(values);
  return attr;
}

// A gid that is both the primary group and among the others is still one membership.
bool memberOf(const configUser& user, int64_t gid) {
  return user.PrimaryGroup == gid ||
         std::find(user.OtherGroups.begin(), user.OtherGroups.end(), gid) != user.OtherGroups.end();
}

// The set's order becomes the order of the values: sorted and without repeats, whatever order the
// configuration had.
std::vector<std::string> fromSet(std::set<std::string> values) {
  return {std::make_move_iterator(values.begin()), std::make_move_iterator(values.end())};
}

ldap::SearchOutcome refuse(uint64_t code, std::string text) {
  ldap::SearchOutcome out;
  out.Result.ResultCode = code;
  out.Err = ldap::Error::Plain(std::move(text));
  return out;
}

}  // namespace

// The maps and digests_ hold positions in cfg.Users and cfg.Groups, so those lists must not be
// reordered or shortened afterwards.
configHandler::configHandler(const config& c) : cfg(c), baseLower_(ldap::ToLower(c.Backend.BaseDN)) {
  digests_.reserve(cfg.Users.size());
  for (size_t i = 0; i < cfg.Users.size(); ++i) {
    const configUser& user = cfg.Users[i];
    // Of two users whose names differ only in case the later one keeps the name: "Alice" at 2 and
    // "alice" at 5 leave 5.
    userByName_[ldap::ToLower(user.Name)] = i;
    // Pushed even when decoding fails, so that digests_[i] belongs to cfg.Users[i]; bind refuses a
    // user whose slot is empty.
    digests_.push_back(DecodeSHA256Hex(user.PassSHA256));
    if (!digests_.back())
      log.Warning("User {} has a PassSHA256 that is not 64 hexadecimal digits: this user cannot bind",
                  user.Name);
  }
  for (size_t i = 0; i < cfg.Groups.size(); ++i) groupByName_[ldap::ToLower(cfg.Groups[i].Name)] = i;
  buildEntries();
}

// The first group with the number gives the name. An unknown number gives an empty string, and
// accountDN then yields "cn=alice,ou=,BASE".
std::string configHandler::getGroupName(int64_t gid) const {
  for (const auto& g : cfg.Groups)
    if (g.UnixID == gid) return g.Name;
  return {};
}

// Groups that share a number each add their DN; a number without a group adds nothing.
std::vector<std::string> configHandler::getGroupDNs(const std::vector<int64_t>& gids) const {
  std::set<std::string> dns;
  for (int64_t gid : gids)
    for (const auto& g : cfg.Groups)
      if (g.UnixID == gid) dns.insert(groupDN(g));
  return fromSet(std::move(dns));
}

std::vector<std::string> configHandler::getGroupMembers(int64_t gid) const {
  std::set<std::string> dns;
  for (const auto& u : cfg.Users)
    if (memberOf(u, gid)) dns.insert(accountDN(u));
  return fromSet(std::move(dns));
}

std::vector<std::string> configHandler::getGroupMemberIDs(int64_t gid) const {
  std::set<std::string> names;
  for (const auto& u : cfg.Users)
    if (memberOf(u, gid)) names.insert(u.Name);
  return fromSet(std::move(names));
}

// buildEntries formats the same DN from its own name table. Change both together, or member lists
// will no longer agree with the accounts' DNs.
std::string configHandler::accountDN(const configUser& user) const {
  return fmt::format("cn={},ou={},{}", user.Name, getGroupName(user.PrimaryGroup), cfg.Backend.BaseDN);
}

std::string configHandler::groupDN(const configGroup& group) const {
  return fmt::format("cn={},ou=groups,{}", group.Name, cfg.Backend.BaseDN);
}

// Accounts come first because walking the users fills the member maps that the group loop reads.
void configHandler::buildEntries() {
  // Memberships once for all groups: scanning every user per group would cost
  // users x groups at start-up.
  std::unordered_map<int64_t, std::set<std::string>> memberDNs, memberNames;
  std::unordered_map<int64_t, std::string> firstGroupName;
  std::unordered_map<int64_t, std::vector<size_t>> groupsWithID;
  for (size_t i = 0; i < cfg.Groups.size(); ++i) {
    // try_emplace keeps the first name for a number, as getGroupName does, while groupsWithID
    // keeps every group that has it.
    firstGroupName.try_emplace(cfg.Groups[i].UnixID, cfg.Groups[i].Name);
    groupsWithID[cfg.Groups[i].UnixID].push_back(i);
  }
  auto nameOf = [&](int64_t gid) {
    auto it = firstGroupName.find(gid);
    return it == firstGroupName.end() ? std::string() : it->second;
  };

  std::vector<SharedEntry> accounts;
  accounts.reserve(cfg.Users.size());
  for (const configUser& u : cfg.Users) {
    const std::string primary = nameOf(u.PrimaryGroup);
    const std::string dn = fmt::format("cn={},ou={},{}", u.Name, primary, cfg.Backend.BaseDN);
    // The sets absorb a gid listed twice, or listed both as primary and as other group.
    auto join = [&](int64_t gid) {
      memberDNs[gid].insert(dn);
      memberNames[gid].insert(u.Name);
    };
    join(u.PrimaryGroup);
    for (int64_t gid : u.OtherGroups) join(gid);

    // memberOf is filled from OtherGroups alone; the primary group shows in ou and gidNumber.
    std::set<std::string> groupDNs;
    for (int64_t gid : u.OtherGroups)
      if (auto it = groupsWithID.find(gid); it != groupsWithID.end())
        for (size_t gi : it->second) groupDNs.insert(groupDN(cfg.Groups[gi]));

    auto e = std::make_shared<ldap::Entry>();
    e->DN = dn;
    const std::string viaLDAP = fmt::format("{} via LDAP", u.Name);
    e->Attributes = {
        attribute("cn", {u.Name}),
        attribute("uid", {u.Name}),
        attribute("ou", {primary}),
        attribute("uidNumber", {fmt::format("{}", u.UnixID)}),
        attribute("accountStatus", {"active"}),
        attribute("objectClass", {"posixAccount"}),
        attribute("homeDirectory", {"/home/" + u.Name}),
        attribute("loginShell", {"/bin/bash"}),
        attribute("description", {viaLDAP}),
        attribute("gecos", {viaLDAP}),
        attribute("gidNumber", {fmt::format("{}", u.PrimaryGroup)}),
        attribute("memberOf", fromSet(std::move(groupDNs))),
    };
    // Without keys the attribute is absent altogether, unlike memberOf, which stays with an empty
    // value list.
    if (!u.SSHKeys.empty()) e->Attributes.push_back(attribute("sshPublicKey", u.SSHKeys));
    accounts.push_back(std::move(e));
  }

  std::vector<SharedEntry> groups;
  groups.reserve(cfg.Groups.size());
  for (const configGroup& g : cfg.Groups) {
    auto e = std::make_shared<ldap::Entry>();
    e->DN = groupDN(g);
    // A number no user has is in neither map and gives attributes without values. The sets are
    // copied below rather than moved out, because another group with the same UnixID reads them
    // again.
    auto dns = memberDNs.find(g.UnixID);
    auto names = memberNames.find(g.UnixID);
    e->Attributes = {
        attribute("cn", {g.Name}),
        attribute("description", {fmt::format("{} via LDAP", g.Name)}),
        attribute("gidNumber", {fmt::format("{}", g.UnixID)}),
        attribute("objectClass", {"posixGroup"}),
        attribute("uniqueMember", dns == memberDNs.end() ? std::vector<std::string>{} : fromSet(dns->second)),
        attribute("memberUid", names == memberNames.end() ? std::vector<std::string>{} : fromSet(names->second)),
    };
    groups.push_back(std::move(e));
  }

  accounts_ = EntrySet(std::move(accounts), indexedAttributes());
  groups_ = EntrySet(std::move(groups), indexedAttributes());
}

// Checks run from the DN's shape to the names, the primary group and last the password. Each
// refusal returns the same code and leaves its cause to the log, so the reply does not tell an
// unknown user from a wrong password.
ldap::BindOutcome configHandler::bind(std::string_view bindDN, std::string_view password,
                                      const std::string& peer) const {
  constexpr uint64_t invalid = ldap::LDAPResultInvalidCredentials;
  const std::string dn = ldap::ToLower(bindDN);
  // The comma makes the match start at a component: with base "dc=x", "cn=a,adc=x" is refused, and
  // so is "dc=x" by itself.
  const std::string suffix = "," + baseLower_;

  log.Debug("Bind request as {} from {}", dn, peer);
  stats_frontend().Add("bind_reqs", 1);

  if (!dn.ends_with(suffix)) {
    log.Warning("Bind Error: BindDN {} not our BaseDN {}", dn, cfg.Backend.BaseDN);
    return {invalid, std::nullopt};
  }
  // With base "dc=x", "cn=alice,ou=staff,dc=x" leaves "cn=alice,ou=staff". The parts are views
  // into dn, which must stay unchanged while they are in use.
  std::string_view rest = std::string_view(dn).substr(0, dn.size() - suffix.size());
  std::vector<std::string_view> parts;
  // There is at least one part: an empty rest gives a single empty one, and "a," gives "a" and an
  // empty one.
  for (size_t from = 0;;) {
    size_t comma = rest.find(',', from);
    parts.push_back(rest.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from));
    if (comma == std::string_view::npos) break;
    from = comma + 1;
  }
  // The prefixes are optional, so "alice,staff,BASE" names the same user and group. Lower-case
  // prefixes are enough because dn is already folded.
  auto strip = [](std::string_view part, std::string_view prefix) {
    if (part.starts_with(prefix)) part.remove_prefix(prefix.size());
    return std::string(part);
  };
  std::string userName, groupName;
  if (parts.size() == 2) {
    userName = strip(parts[0], "cn=");
    groupName = strip(parts[1], "ou=");
  } else if (parts.size() == 1) {
    // cn=alice,BASE: no group part; only a group with an empty name can match.
    userName = strip(parts[0], "cn=");
  } else {
    log.Warning("Bind Error: BindDN {} should have only one or two parts (has {})", dn, parts.size());
    return {invalid, std::nullopt};
  }

  auto user = userByName_.find(userName);
  if (user == userByName_.end()) {
    log.Warning("Bind Error: User {} not found.", userName);
    return {invalid, std::nullopt};
  }
  auto group = groupByName_.find(groupName);
  if (group == groupByName_.end()) {
    log.Warning("Bind Error: Group {} not found.", groupName);
    return {invalid, std::nullopt};
  }
  // Compared by number, so the name of another group sharing the primary group's UnixID is
  // accepted too. Membership through OtherGroups is not enough.
  if (cfg.Users[user->second].PrimaryGroup != cfg.Groups[group->second].UnixID) {
    log.Warning("Bind Error: User {} primary group is not {}.", userName, groupName);
    return {invalid, std::nullopt};
  }
  const auto& digest = digests_[user->second];
  if (digest && PasswordMatches(password, *digest)) {
    stats_frontend().Add("bind_successes", 1);
    log.Debug("Bind success as {} from {}", dn, peer);
    return {ldap::LDAPResultSuccess, std::nullopt};
  }
  log.Warning("Bind Error: invalid credentials as {} from {}", dn, peer);
  return {invalid, std::nullopt};
}

// Returns entries that may match, not those that do. One required test already bounds the answer,
// so the test with the fewest entries is used alone: with 1 entry for a uid and 40 for a
// gidnumber, the 1 is returned.
std::vector<SharedEntry> configHandler::candidates(const EntrySet& set, std::string_view filter) const {
  auto compiled = ldap::CompileFilter(filter);
  // A filter that does not compile, or compiles to nothing, narrows nothing and is no error at
  // this point.
  if (!compiled || !*compiled) return set.All();
  auto tests = RequiredEqualities(**compiled);
  if (!tests) return set.All();
  const EqualityTest* best = nullptr;
  size_t bestCount = 0;
  for (const auto& t : *tests) {
    if (!set.Indexed(t.Attribute)) continue;
    size_t n = set.CountEqual(t.Attribute, t.Value);
    // A count of 0 is a valid best and leads to an empty answer. best points into *tests, which
    // must outlive the lookup below.
    if (!best || n < bestCount) best = &t, bestCount = n;
  }
  if (!best) return set.All();
  return set.Equal(best->Attribute, best->Value);
}

// A refused search still counts in search_reqs, but not in search_successes.
ldap::SearchOutcome configHandler::search(std::string_view boundDN, const ldap::SearchRequest& req,
                                          const std::string& peer) const {
  const std::string bound = ldap::ToLower(boundDN);
  const std::string base = ldap::ToLower(req.BaseDN);
  log.Debug("Search request as {} from {} for {}", bound, peer, req.Filter);
  stats_frontend().Add("search_reqs", 1);

  if (bound.empty())
    return refuse(ldap::LDAPResultInsufficientAccessRights,
                  fmt::format("Search Error: Anonymous BindDN not allowed {}", bound));
  // No leading comma is asked for, unlike in bind, so a search at the base itself passes.
  if (!base.ends_with(baseLower_))
    return refuse(ldap::LDAPResultInsufficientAccessRights,
                  fmt::format("Search Error: search BaseDN {} is not in our BaseDN {}", base,
                              cfg.Backend.BaseDN));
  auto type = ldap::GetFilterType(req.Filter);
  if (!type)
    return refuse(ldap::LDAPResultOperationsError,
                  fmt::format("Search Error: error parsing filter: {}", req.Filter));

  ldap::SearchOutcome out;
  // An empty type is not an error: it is answered from the accounts, and groups are returned only
  // for "posixgroup".
  if (type->empty() || *type == "posixaccount") {
    // The list is made for this request, but the entries in it are shared with other searches and
    // const.
    out.Result.Entries = candidates(accounts_, req.Filter);
  } else if (*type == "posixgroup") {
    out.Result.Entries = candidates(groups_, req.Filter);
  } else {
    return refuse(ldap::LDAPResultOperationsError,
                  fmt::format("Search Error: unhandled filter type: {} [{}]", *type, req.Filter));
  }
  stats_frontend().Add("search_successes", 1);
  log.Debug("AP: Search OK: {}", req.Filter);
  return out;
}

// The strings are taken by value so that they live in the coroutine's frame while bind reads them
// through views. Nothing here awaits, so the whole check runs in one go on the calling executor.
boost::asio::awaitable<ldap::BindOutcome> configHandler::Bind(std::string bindDN,
                                                              std::string bindSimplePw,
                                                              ldap::ServerConn& conn) {
  co_return bind(bindDN, bindSimplePw, conn.RemoteAddress());
}

boost::asio::awaitable<ldap::SearchOutcome> configHandler::Search(std::string boundDN,
                                                                  ldap::SearchRequest searchReq,
                                                                  ldap::ServerConn& conn) {
  co_return search(boundDN, searchReq, conn.RemoteAddress());
}

boost::asio::awaitable<void> configHandler::Close(ldap::ServerConn&) {
  stats_frontend().Add("closes", 1);
  co_return;
}

}  // namespace veyrun
