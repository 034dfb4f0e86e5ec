/*
 * Answers LDAP binds, searches and compares from the users and groups of one configuration. The
 * constructor builds the lookup tables, and the request methods then only read them. A bind runs
 * in three steps: prepareBind resolves the DN, checkPassword does the hashing, and finishBind
 * turns both into an answer; only the middle step may go to the verify pool. A user's index in
 * cfg.Users ties bindUsers_ to credentials_, so both must follow the same order. Compares, and
 * searches other than for the root DSE, need a bound DN and read the Directory.
 */
#include "service/config_backend/config_handler.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>

#include <fmt/format.h>

#include "ldap/casefold.h"
#include "ldap/dn.h"
#include "ldap/filter/filter.h"
#include "ldap/ldap.h"
#include "logging/logging.h"
#include "service/config/command_line.h"  // version
#include "service/config_backend/filter_candidates.h"
#include "service/config_backend/entry_records.h"
#include "service/config_backend/operational_attributes.h"
#include "service/config_backend/verify_pool.h"
#include "service/statistics/service_maps.h"
#include "stats/stats.h"

namespace veyrun {

namespace {

// Resolved once: these are counted on every request.
struct frontendCounters {
  stats::Counter bindReqs = stats_frontend().CounterFor("bind_reqs");
  stats::Counter bindSuccesses = stats_frontend().CounterFor("bind_successes");
  stats::Counter bindErrors = stats_frontend().CounterFor("bind_errors");
  stats::Counter searchReqs = stats_frontend().CounterFor("search_reqs");
  stats::Counter searchSuccesses = stats_frontend().CounterFor("search_successes");
  stats::Counter compareReqs = stats_frontend().CounterFor("compare_reqs");
  stats::Counter compareSuccesses = stats_frontend().CounterFor("compare_successes");
  stats::Counter closes = stats_frontend().CounterFor("closes");
};

const frontendCounters& counters() {
  static const frontendCounters c;
  return c;
}

// Extended operations and controls that the server understands.
constexpr const char* whoAmIOID = "1.3.6.1.4.1.4203.1.11.3";
constexpr const char* startTLSOID = "1.3.6.1.4.1.1466.20037";
constexpr const char* pagedResultsOID = "1.2.840.113556.1.4.319";

std::string joinRDNs(const std::vector<std::string>& rdns) {
  std::string out;
  for (const auto& rdn : rdns) {
    if (!out.empty()) out.push_back(',');
    out += rdn;
  }
  return out;
}

// What remains of an RDN in normal form once its expected type is removed;
// an RDN of another type stays whole, so that it names nobody.
std::string withoutType(std::string_view rdn, std::string_view prefix) {
  if (rdn.starts_with(prefix)) rdn.remove_prefix(prefix.size());
  return std::string(rdn);
}

// Each string with its length before it, so that no two lists of them run
// together into the same octets.
uint64_t otherCredentialsStamp(const configUser& user) {
  if (user.PassHash.empty() && user.AppPasswords.empty() && user.TOTPSecret.empty()) return 0;
  std::string all;
  // The fields ab and c become 2:ab1:c, while a and bc become 1:a2:bc.
  auto add = [&all](std::string_view s) { all.append(std::to_string(s.size())).append(":").append(s); };
  add(user.PassHash);
  add(user.TOTPSecret);
  // The order of the app passwords counts: a mere reordering changes the stamp, and stillBound
  // then refuses sessions bound under the old one.
  for (const configAppPassword& app : user.AppPasswords) {
    add(app.Name);
    add(app.PassHash);
  }
  const SHA256Digest digest = ComputeSHA256(all);
  uint64_t stamp = 0;
  std::memcpy(&stamp, digest.data(), sizeof stamp);
  return stamp;
}

ldap::SearchOutcome refuse(uint64_t code, std::string text) {
  ldap::SearchOutcome out;
  out.Result.ResultCode = code;
  out.Err = ldap::Error::Plain(std::move(text));
  return out;
}

}  // namespace

// Faults in the BaseDN or in a credential are logged rather than thrown: the handler still comes
// up, and only what depends on the faulty value fails.
configHandler::configHandler(const config& c, UnixClock clock)
    : cfg(c), baseRDNs_(ldap::SplitDN(c.Backend.BaseDN)), bindUsers_(c.Users.size()), clock_(std::move(clock)) {
  // Without a clock from the caller, time is the system's, in whole seconds since the Unix epoch.
  // checkPassword passes it to UserCredentials::Check.
  if (!clock_)
    clock_ = [] {
      return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
  if (!baseRDNs_)
    log.Warning("BaseDN {} is not a valid DN: no bind or search below it can succeed", cfg.Backend.BaseDN);
  groupByName_.reserve(cfg.Groups.size());
  for (uint32_t i = 0; i < cfg.Users.size(); ++i) {
    const configUser& user = cfg.Users[i];
    std::optional<SHA256Digest> digest = DecodeSHA256Hex(user.PassSHA256);
    if (!digest && user.PassHash.empty())
      log.Warning("User {} has a PassSHA256 that is not 64 hexadecimal digits: this user cannot bind",
                  user.Name);
    // BindTable compares octets, so the name is normalised here and must take the same form as the
    // RDN values that findAccount looks up. Of two users whose names normalise alike, the later
    // one replaces the earlier. i is how a found user leads to its entry in credentials_.
    bindUsers_.Add(ldap::NormalizeDNValue(user.Name),
                   {user.PrimaryGroup, digest, user.Disabled, i, otherCredentialsStamp(user)});
  }
  readCredentials();
  for (size_t i = 0; i < cfg.Groups.size(); ++i)
    groupByName_[ldap::NormalizeDNValue(cfg.Groups[i].Name)] = i;
  directory_ = std::make_shared<const Directory>(cfg);
  buildRootDSE();
}

// Fills credentials_, picks dummy_ for checkPassword and warns of unusable or unsalted hashes. A
// hash that cannot be read does not stop the others.
void configHandler::readCredentials() {
  credentials_.resize(cfg.Users.size());
  std::map<std::string_view, std::pair<size_t, uint32_t>> kinds;  // main credential -> users, first user
  size_t unsalted = 0;
  for (uint32_t i = 0; i < cfg.Users.size(); ++i) {
    const configUser& user = cfg.Users[i];
    std::string_view kind = user.PassSHA256.empty() ? "" : "PassSHA256";
    bool unsaltedUser = !user.PassSHA256.empty();
    if (!user.PassHash.empty() || !user.AppPasswords.empty() || !user.TOTPSecret.empty()) {
      std::vector<std::string> faults;
      credentials_[i] = std::make_unique<UserCredentials>(user, faults);
      for (const std::string& fault : faults) log.Warning("User {}: {}: it cannot be used to bind", user.Name, fault);
      if (const auto& main = credentials_[i]->Main()) {
        kind = main->Kind();
        unsaltedUser = main->Unsalted();
      }
      unsaltedUser = unsaltedUser || credentials_[i]->UnsaltedApps() > 0;
    }
    unsalted += unsaltedUser;
    // PassSHA256 users are counted apart below: they need no dummy_, as checkPassword falls back
    // to a plain digest comparison.
    if (kind.empty() || kind == "PassSHA256") continue;
    // try_emplace does nothing for a kind already present, so the pair keeps the index of its
    // first user while the count grows: users 2, 5 and 7 of one kind leave {3, 2}.
    ++kinds.try_emplace(kind, 0, i).first->second.first;
  }
  // Unknown names are checked against a real user's hash of the most common
  // kind: the same parameters, so the same cost, with nothing to tune.
  size_t most = static_cast<size_t>(std::count_if(cfg.Users.begin(), cfg.Users.end(),
                                                  [](const configUser& u) { return !u.PassSHA256.empty(); }));
  // The comparison is strict and starts from the PassSHA256 count. With 5 such users and 5 of
  // another kind dummy_ stays empty; a sixth of that kind makes its first user the dummy. Between
  // two other kinds with equal counts, the one first in the map's order stays.
  for (const auto& [kind, usersAndFirst] : kinds)
    if (usersAndFirst.first > most) {
      most = usersAndFirst.first;
      dummy_ = usersAndFirst.second;
    }
  if (unsalted > 0)
    log.Warning("{} users have unsalted password hashes (PassSHA256, {{SHA}}, {{SHA256}} or {{SHA512}}): one "
                "leaked configuration gives their passwords away to a table lookup; PassHash takes salted forms",
                unsalted);
}

std::string configHandler::getGroupName(int64_t gid) const {
  for (const auto& g : cfg.Groups)
    if (g.UnixID == gid) return g.Name;
  return {};
}

std::vector<std::string> configHandler::getGroupDNs(const std::vector<int64_t>& gids) const {
  return directory_->GroupDNs(gids);
}

std::vector<std::string> configHandler::getGroupMembers(int64_t gid) const { return directory_->MemberDNs(gid); }

std::vector<std::string> configHandler::getGroupMemberIDs(int64_t gid) const {
  return directory_->MemberNames(gid);
}

// RFC 4512 5.1. No subschemaSubentry: there is no schema to publish.
void configHandler::buildRootDSE() {
  std::vector<std::string> extensions = {whoAmIOID};
  // StartTLS is offered on a plain listener that has a certificate.
  if (!cfg.Frontend.TLS && !cfg.Frontend.Cert.empty() && !cfg.Frontend.Key.empty())
    extensions.push_back(startTLSOID);
  auto e = std::make_shared<ldap::Entry>();
  e->Attributes = {
      SharedRecord("objectClass", {"top"}),
      SharedRecord("namingContexts", {cfg.Backend.BaseDN}),
      SharedRecord("defaultNamingContext", {cfg.Backend.BaseDN}),
      SharedRecord("supportedLDAPVersion", {"3"}),
      SharedRecord("supportedExtension", std::move(extensions)),
      SharedRecord("supportedControl", {pagedResultsOID}),
      SharedRecord("vendorName", {"veyrun"}),
      SharedRecord("vendorVersion", {std::string(version)}),
  };
  rootDSE_ = std::move(e);
}

// Finds the user a DN names. The DN must end in the BaseDN, have one or two RDNs before it, and
// name the user's primary group, not just a group the user is in. A bind uses the error text for
// the log alone; the client learns only that the credentials are invalid.
base::Expected<BindUser, std::string> configHandler::findAccount(
    const std::optional<std::vector<std::string>>& rdns, const std::string& dn) const {
  const size_t baseSize = baseRDNs_ ? baseRDNs_->size() : 0;
  // The size test comes first: it turns away the BaseDN itself and keeps std::equal from running
  // past the front of a shorter DN. The comparison goes from the right, so for dc=example,dc=com
  // the DN cn=alice,ou=staff,dc=example,dc=com passes with 4 - 2 = 2 parts left.
  if (!rdns || !baseRDNs_ || rdns->size() <= baseSize ||
      !std::equal(baseRDNs_->rbegin(), baseRDNs_->rend(), rdns->rbegin()))
    return tl::unexpected(fmt::format("BindDN {} not our BaseDN {}", dn, cfg.Backend.BaseDN));
  const size_t parts = rdns->size() - baseSize;
  std::string userName, groupName;
  if (parts == 2) {
    userName = withoutType((*rdns)[0], "cn=");
    groupName = withoutType((*rdns)[1], "ou=");
  } else if (parts == 1) {
    // cn=alice,BASE: no group part; only a group with an empty name can match.
    userName = withoutType((*rdns)[0], "cn=");
  } else {
    return tl::unexpected(fmt::format("BindDN {} should have only one or two parts (has {})", dn, parts));
  }

  const std::optional<BindUser> user = bindUsers_.Find(userName);
  if (!user) return tl::unexpected(fmt::format("User {} not found", userName));
  auto group = groupByName_.find(groupName);
  if (group == groupByName_.end()) return tl::unexpected(fmt::format("Group {} not found", groupName));
  if (user->PrimaryGroup != cfg.Groups[group->second].UnixID)
    return tl::unexpected(fmt::format("User {} primary group is not {}", userName, groupName));
  return *user;
}

// Checks a session again by looking its DN up in the current tables. credentials is the stamp
// finishBind gave out at the bind, so a password changed since then makes this false even though
// the name still resolves.
bool configHandler::stillBound(std::string_view boundDN, uint64_t credentials,
                               const std::string& peer) const {
  const auto rdns = ldap::SplitDN(boundDN);
  const std::string dn = rdns ? joinRDNs(*rdns) : ldap::ToLower(boundDN);
  const base::Expected<BindUser, std::string> user = findAccount(rdns, dn);
  const char* why = nullptr;
  if (!user)
    why = "no longer exists";
  else if (user->Disabled)
    why = "is disabled";
  else if (CredentialStamp(*user) != credentials)
    why = "has other credentials";
  if (!why) return true;
  log.Notice("Session of {} from {} is anonymous again: the account {} since the reload", dn, peer, why);
  return false;
}

// First step of a bind, done without hashing. Each path sets one of three members: Answer when the
// bind is settled already, User when the DN names an account, or Refusal with the reason it does
// not. A caller must return Answer if it is set and otherwise go on to checkPassword, even with a
// Refusal.
configHandler::bindAttempt configHandler::prepareBind(std::string_view bindDN, std::string_view password,
                                                      const std::string& peer) const {
  const auto rdns = ldap::SplitDN(bindDN);
  bindAttempt out;
  out.DN = rdns ? joinRDNs(*rdns) : ldap::ToLower(bindDN);
  const std::string& dn = out.DN;

  log.Debug("Bind request as {} from {}", dn, peer);
  counters().bindReqs.Add(1);

  // RFC 4513 5.1.1: no name and no password is an anonymous bind. It succeeds
  // and grants what no bind grants (the root DSE), so standard tools that bind
  // first can read it. 5.1.2: a name without a password is an unauthenticated
  // bind, refused rather than taken for either.
  if (password.empty() && bindDN.empty()) {
    counters().bindSuccesses.Add(1);
    log.Debug("Anonymous bind from {}", peer);
    out.Answer = {ldap::LDAPResultSuccess, std::nullopt};
    return out;
  }
  if (password.empty()) {
    log.Warning("Bind Error: unauthenticated bind (a name without a password) as {} from {}", dn, peer);
    out.Answer = {ldap::LDAPResultUnwillingToPerform, std::nullopt};
    return out;
  }

  // Nothing is refused before the password is checked: a refusal here would
  // come sooner than a wrong password's and tell which names exist.
  const base::Expected<BindUser, std::string> user = findAccount(rdns, dn);
  if (user)
    out.User = *user;
  else
    out.Refusal = user.error();
  return out;
}

// Tells whether the check is slow enough for the verify pool. An unknown name is judged by dummy_,
// the credential checkPassword uses for it, so it takes the same route as a real user of that
// kind.
bool configHandler::slowCheck(const bindAttempt& attempt) const {
  if (attempt.User) {
    const auto& creds = credentials_[attempt.User->User];
    return creds && creds->Slow();
  }
  return dummy_ && credentials_[*dummy_]->Slow();
}

// Does the hashing for a bind, on whichever thread calls it. An unknown name is given a hash to
// check as well, as a quicker answer would tell that it does not exist.
CredentialMatch configHandler::checkPassword(const bindAttempt& attempt, std::string_view password) const {
  const UserCredentials* creds = attempt.User ? credentials_[attempt.User->User].get() : nullptr;
  if (creds) {
    uint64_t checked = 0;
    // Check reports through checked how many hashes it worked through. Zero means that it had
    // nothing to compare, and the call then goes on to the dummy.
    const CredentialMatch match = creds->Check(password, attempt.User->Digest, clock_(), checked);
    hashesChecked_ += checked;
    if (checked > 0) return match;
  } else if (attempt.User && attempt.User->Digest) {
    ++hashesChecked_;
    return {PasswordMatches(password, *attempt.User->Digest), {}};
  }
  // No user, or one with nothing to check: the dummy, whose answer does not count.
  ++hashesChecked_;
  // Without a dummy, either PassSHA256 is the most common kind or no user has a usable main
  // credential, and one digest comparison stands for the usual cost.
  if (dummy_)
    (void)credentials_[*dummy_]->CheckMainOnly(password);
  else
    (void)PasswordMatches(password, SHA256Digest{});
  return {};
}

ldap::BindOutcome configHandler::finishBind(const bindAttempt& attempt, const CredentialMatch& match,
                                            const std::string& peer) const {
  constexpr uint64_t invalid = ldap::LDAPResultInvalidCredentials;
  const std::string& dn = attempt.DN;
  // Unknown name, disabled account and wrong password all get the same result code; which it was
  // goes to the log only.
  if (!attempt.User) {
    log.Warning("Bind Error: {} from {}", attempt.Refusal, peer);
    return {invalid, std::nullopt};
  }
  if (attempt.User->Disabled) {
    // Checked after the password, so that a disabled account costs a bind what any other does.
    log.Warning("Bind Error: account disabled as {} from {}", dn, peer);
    return {invalid, std::nullopt};
  }
  if (match.Matched) {
    counters().bindSuccesses.Add(1);
    if (match.App.empty())
      log.Debug("Bind success as {} from {}", dn, peer);
    else
      log.Debug("Bind success as {} from {} (app password {})", dn, peer, match.App);
    // The stamp goes with the session, and stillBound compares it with the account's current one.
    return {ldap::LDAPResultSuccess, std::nullopt, CredentialStamp(*attempt.User)};
  }
  log.Warning("Bind Error: invalid credentials as {} from {}", dn, peer);
  return {invalid, std::nullopt};
}

// A whole bind on the calling thread, slow hashes included; Bind takes the same steps but sends
// the slow ones to the pool.
ldap::BindOutcome configHandler::bind(std::string_view bindDN, std::string_view password,
                                      const std::string& peer) const {
  const bindAttempt attempt = prepareBind(bindDN, password, peer);
  if (attempt.Answer) return *attempt.Answer;
  return finishBind(attempt, checkPassword(attempt, password), peer);
}

namespace {

// The filter must see them too: (entryUUID=...) finds its entry through the
// index, and the server evaluates the filter on what it is handed.
bool wantsOperational(const ldap::SearchRequest& req, const ldap::SearchFilter& filter) {
  return std::any_of(req.Attributes.begin(), req.Attributes.end(),
                     [](const std::string& a) { return a == "+" || OperationalAttributes::Names(a); }) ||
         TestsAttribute(filter, OperationalAttributes::Names);
}

bool isRootDSE(const ldap::SearchRequest& req) {
  if (req.Scope != ldap::ScopeBaseObject) return false;
  auto rdns = ldap::SplitDN(req.BaseDN);
  return rdns && rdns->empty();
}

}  // namespace

// The order of the checks matters: the root DSE is answered before the test for a bound DN, so
// anonymous clients can read it, and everything else needs a bind, a base at or below the BaseDN
// and a filter that parses.
ldap::SearchOutcome configHandler::search(std::string_view boundDN, const ldap::SearchRequest& req,
                                          const std::string& peer) const {
  const std::string bound = ldap::ToLower(boundDN);
  if (log.Enabled(Level::DEBUG)) log.Debug("Search request as {} from {} for {}", bound, peer, ldap::FilterText(req));
  counters().searchReqs.Add(1);

  ldap::SearchOutcome out;
  if (isRootDSE(req)) {
    // Clients read it before they bind to learn the naming context and features.
    out.Result.Entries = {rootDSE_};
  } else {
    if (bound.empty())
      return refuse(ldap::LDAPResultInsufficientAccessRights,
                    fmt::format("Search Error: Anonymous BindDN not allowed {}", bound));
    // With the BaseDN dc=example,dc=com a search from dc=com is refused too, though its subtree
    // would contain our entries.
    if (!baseRDNs_ || !ldap::InScope(ldap::ScopeWholeSubtree, req.BaseDN, cfg.Backend.BaseDN))
      return refuse(ldap::LDAPResultInsufficientAccessRights,
                    fmt::format("Search Error: search BaseDN {} is not in our BaseDN {}",
                                ldap::ToLower(req.BaseDN), cfg.Backend.BaseDN));
    // The server hands over the filter it compiled; a caller without one gets it compiled here.
    std::shared_ptr<const ldap::SearchFilter> filter = req.CompiledFilter;
    if (!filter) {
      if (auto parsed = ldap::ParseFilter(req.Filter))
        filter = std::make_shared<const ldap::SearchFilter>(std::move(*parsed));
    }
    if (!filter)
      return refuse(ldap::LDAPResultOperationsError,
                    fmt::format("Search Error: error parsing filter: {}", req.Filter));
    // Candidates narrows by the equality tests that the filter requires, so what it yields may
    // still fail the rest of the filter; the server's own evaluation settles that.
    out.Result.Later = directory_->Candidates(RequiredEqualities(*filter), req.BaseDN, req.Scope,
                                              wantsOperational(req, *filter));
  }
  counters().searchSuccesses.Add(1);
  if (log.Enabled(Level::DEBUG)) log.Debug("AP: Search OK: {}", ldap::FilterText(req));
  return out;
}

uint64_t configHandler::compare(std::string_view boundDN, std::string_view dn,
                                std::string_view attribute, std::string_view value,
                                const std::string& peer) const {
  log.Debug("Compare request as {} from {} for {} {}", ldap::ToLower(boundDN), peer, dn, attribute);
  counters().compareReqs.Add(1);
  if (boundDN.empty()) return ldap::LDAPResultInsufficientAccessRights;
  const std::vector<SharedEntry> named = directory_->Named(dn, OperationalAttributes::Names(attribute));
  if (named.empty()) return ldap::LDAPResultNoSuchObject;
  // Counts each compare that found the entry, whether the answer is true or false.
  counters().compareSuccesses.Add(1);
  for (const SharedEntry& e : named)
    if (ldap::HasEqualValue(*e, attribute, value)) return ldap::LDAPResultCompareTrue;
  return ldap::LDAPResultCompareFalse;
}

// SHA-256 and the salted SHA forms take about a microsecond: inline, as a
// trip to the pool and back costs more than that.
boost::asio::awaitable<ldap::BindOutcome> configHandler::Bind(std::string bindDN,
                                                              std::string bindSimplePw,
                                                              ldap::ServerConn& conn) {
  const std::string peer = conn.RemoteAddress();
  const bindAttempt attempt = prepareBind(bindDN, bindSimplePw, peer);
  ldap::BindOutcome out;
  if (attempt.Answer) {
    out = *attempt.Answer;
  } else if (!slowCheck(attempt)) {
    out = finishBind(attempt, checkPassword(attempt, bindSimplePw), peer);
  } else {
    CredentialMatch match;
    // The lambda holds references to attempt, bindSimplePw and match, which live in the
    // coroutine's frame while it is suspended in Run. The full result comes back through match, as
    // the pool is given only a bool.
    std::function<bool()> check = [this, &attempt, &bindSimplePw, &match] {
      match = checkPassword(attempt, bindSimplePw);
      return match.Matched;
    };
    const auto timeout = cfg.Backend.OperationTimeout;
    // A timeout of zero or less gives the latest possible time, which is no deadline in effect.
    const auto deadline = timeout.count() > 0 ? std::chrono::steady_clock::now() + timeout
                                              : std::chrono::steady_clock::time_point::max();
    const Verified verified = co_await VerifyPool::Shared().Run(std::move(check), deadline);
    // Busy means the password was not judged, so the client is told that the server is busy and
    // not that its credentials are wrong.
    if (verified == Verified::Busy) {
      log.Warning("Bind Error: too many password checks waiting (busy) as {} from {}", attempt.DN, peer);
      out = {ldap::LDAPResultBusy, std::nullopt};
    } else {
      out = finishBind(attempt, match, peer);
    }
  }
  // Each failed bind of this coroutine ends here, whichever branch refused it, so this is the one
  // place that counts errors.
  if (out.ResultCode != ldap::LDAPResultSuccess) counters().bindErrors.Add(1);
  co_return out;
}

boost::asio::awaitable<ldap::SearchOutcome> configHandler::Search(std::string boundDN,
                                                                  ldap::SearchRequest searchReq,
                                                                  ldap::ServerConn& conn) {
  co_return search(boundDN, searchReq, conn.RemoteAddress());
}

boost::asio::awaitable<ldap::CompareOutcome> configHandler::Compare(std::string boundDN,
                                                                    ldap::CompareRequest req,
                                                                    ldap::ServerConn& conn) {
  co_return ldap::CompareOutcome{compare(boundDN, req.DN, req.Attribute, req.Value, conn.RemoteAddress()),
                                 std::nullopt};
}

boost::asio::awaitable<void> configHandler::Close(ldap::ServerConn&) {
  counters().closes.Add(1);
  co_return;
}

}  // namespace veyrun
