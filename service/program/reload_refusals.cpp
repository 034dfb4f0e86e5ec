/*
 * Judges configurations by the logins they would break. LockoutRisks looks at one configuration
 * alone and its findings are only warnings, while ReloadRefusals compares the next one with what
 * is served now and its findings stop the reload. Both share the helpers for cut files, BaseDN and
 * group IDs, and both skip the user and group checks when the backend is not the config one.
 * Nothing here changes a configuration or keeps state between calls.
 */
#include "service/program/reload_refusals.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "ldap/dn.h"
#include "logging/logging.h"
#include "service/config/config_check.h"
#include "service/config_backend/served_users.h"

namespace veyrun {

namespace {

// An empty Datastore counts as the config backend, so its users and groups are checked too.
bool configBackendOf(const config& cfg) {
  return cfg.Backend.Datastore.empty() || cfg.Backend.Datastore == "config";
}

// Groups sharing a UnixID collapse into one entry, as the callers ask only whether an ID exists.
std::unordered_set<int64_t> groupIDsOf(const config& cfg) {
  std::unordered_set<int64_t> ids;
  for (const configGroup& g : cfg.Groups) ids.insert(g.UnixID);
  return ids;
}

// What a file cut short leaves: a last line without its end, or a user table
// that ends before its Name.
std::vector<std::string> cutSigns(const config& cfg) {
  // The two signs are independent, and a file can show both. Nameless tables are counted into one
  // finding: three of them give one line that starts with 3.
  std::vector<std::string> signs;
  if (cfg.Origin.EndsMidLine) signs.emplace_back("its last line has no line break: the file looks cut off");
  const auto nameless = std::count_if(cfg.Users.begin(), cfg.Users.end(),
                                      [](const configUser& u) { return u.Name.empty(); });
  if (nameless > 0) signs.push_back(fmt::format("{} [[Users]] tables have no Name: the file looks cut off", nameless));
  return signs;
}

// "" when BaseDN names a place users can bind below.
std::string baseDNFault(const config& cfg) {
  // Tested before SplitDN so that an empty BaseDN gets a message of its own.
  if (cfg.Backend.BaseDN.empty()) return "[Backend] BaseDN is empty";
  if (!ldap::SplitDN(cfg.Backend.BaseDN)) return fmt::format("[Backend] BaseDN {} is not a DN", cfg.Backend.BaseDN);
  return {};
}

}  // namespace

// Cut signs come first and apply to any backend; the other findings need users and groups of the
// configuration's own. Disabled users without a group are listed here as well, whereas
// ReloadRefusals passes over them.
std::vector<std::string> LockoutRisks(const config& cfg) {
  std::vector<std::string> risks = cutSigns(cfg);
  if (!configBackendOf(cfg)) return risks;
  if (cfg.Users.empty()) risks.emplace_back("it has no users");
  if (std::string fault = baseDNFault(cfg); !fault.empty()) risks.push_back(std::move(fault));
  const std::unordered_set<int64_t> groups = groupIDsOf(cfg);
  std::vector<std::string> orphans;
  for (const configUser& u : cfg.Users)
    if (!groups.contains(u.PrimaryGroup)) orphans.push_back(fmt::format("{} ({})", u.Name, u.PrimaryGroup));
  if (!orphans.empty())
    risks.push_back(fmt::format("{} users have a PrimaryGroup that no group has: {}", orphans.size(),
                                ShortList(orphans)));
  return risks;
}

void WarnLockoutRisks(const config& cfg) {
  for (const std::string& risk : LockoutRisks(cfg)) log.Warning("Configuration: {}", risk);
}

// Compares field by field and collects the names in the order of the checks. A new setting that
// only start-up reads needs a line here: without one, MergeReloadable keeps the running value and
// the reload reports success although the change was not applied. Only names are collected, so the
// values of Key or SecretToken do not reach the log.
std::vector<std::string> RestartOnlyChanges(const config& running, const config& next) {
  std::vector<std::string> changed;
  auto check = [&changed](bool differs, const char* name) {
    if (differs) changed.emplace_back(name);
  };
  const configFrontend& fr = running.Frontend;
  const configFrontend& fn = next.Frontend;
  check(fr.Listen != fn.Listen, "[Frontend] Listen");
  check(fr.TLS != fn.TLS, "[Frontend] TLS");
  check(fr.Cert != fn.Cert, "[Frontend] Cert");
  check(fr.Key != fn.Key, "[Frontend] Key");
  check(fr.MaxMessageSize != fn.MaxMessageSize, "[Frontend] MaxMessageSize");
  check(fr.MaxMessageSizeBeforeBind != fn.MaxMessageSizeBeforeBind,
        "[Frontend] MaxMessageSizeBeforeBind");
  check(fr.MessageTimeout != fn.MessageTimeout, "[Frontend] MessageTimeout");
  check(fr.HandshakeTimeout != fn.HandshakeTimeout, "[Frontend] HandshakeTimeout");
  check(fr.IdleTimeout != fn.IdleTimeout, "[Frontend] IdleTimeout");
  check(fr.BoundIdleTimeout != fn.BoundIdleTimeout, "[Frontend] BoundIdleTimeout");
  check(fr.MaxConnections != fn.MaxConnections, "[Frontend] MaxConnections");
  check(fr.RequireTLS != fn.RequireTLS, "[Frontend] RequireTLS");
  check(fr.MaxBindFailures != fn.MaxBindFailures, "[Frontend] MaxBindFailures");
  check(fr.BindFailureWindow != fn.BindFailureWindow, "[Frontend] BindFailureWindow");
  check(fr.TLSMinVersion != fn.TLSMinVersion, "[Frontend] TLSMinVersion");
  const configBackend& br = running.Backend;
  const configBackend& bn = next.Backend;
  check(br.Datastore != bn.Datastore, "[Backend] Datastore");
  check(br.Servers != bn.Servers, "[Backend] Servers");
  check(br.Insecure != bn.Insecure, "[Backend] Insecure");
  check(br.Reload != bn.Reload, "[Backend] Reload");
  check(br.ConnectTimeout != bn.ConnectTimeout, "[Backend] ConnectTimeout");
  check(br.OperationTimeout != bn.OperationTimeout, "[Backend] OperationTimeout");
  check(br.MaxSearchBytes != bn.MaxSearchBytes, "[Backend] MaxSearchBytes");
  const configAPI& ar = running.API;
  const configAPI& an = next.API;
  check(ar.Enabled != an.Enabled, "[API] Enabled");
  check(ar.Listen != an.Listen, "[API] Listen");
  check(ar.TLS != an.TLS, "[API] TLS");
  check(ar.Cert != an.Cert, "[API] Cert");
  check(ar.Key != an.Key, "[API] Key");
  check(ar.SecretToken != an.SecretToken, "[API] SecretToken");
  check(ar.HealthCheckOpen != an.HealthCheckOpen, "[API] HealthCheckOpen");
  check(ar.MetricsOpen != an.MetricsOpen, "[API] MetricsOpen");
  check(running.Syslog != next.Syslog, "Syslog");
  return changed;
}

// Gathers every finding instead of stopping at the first, so one log line can name all that has to
// be changed. The served users are a parameter of their own because the caller's running
// configuration may not hold them: start-up moves them into the backend.
std::vector<std::string> ReloadRefusals(const config& running, const std::vector<ServedUser>& served,
                                        const config& next) {
  std::vector<std::string> refusals;
  // All changed settings share one finding, however many differ.
  if (const std::vector<std::string> changed = RestartOnlyChanges(running, next); !changed.empty())
    refusals.push_back(fmt::format("{} change only with a restart: restart to apply them", fmt::join(changed, ", ")));
  for (std::string& sign : cutSigns(next)) refusals.push_back(std::move(sign));
  if (!configBackendOf(next)) return refusals;
  // Going from no users to no users takes nobody's login away, so it passes.
  if (next.Users.empty() && !served.empty())
    refusals.push_back(fmt::format("it has no users, where {} are served now", served.size()));
  // A BaseDN that is already faulty and stays the same is let through; only a change to a faulty
  // one refuses.
  if (next.Backend.BaseDN != running.Backend.BaseDN)
    if (std::string fault = baseDNFault(next); !fault.empty()) refusals.push_back(std::move(fault));

  // Users who can log in now and could not after it. Usually no user of next
  // is suspect, and then the running users are not looked through.
  const std::unordered_set<int64_t> nextGroups = groupIDsOf(next);
  // Both collections start as suspects from next and are narrowed down below to those who can log
  // in now. For a repeated name, emplace keeps the first PrimaryGroup.
  std::unordered_map<std::string, int64_t> withoutGroup;  // name -> the PrimaryGroup no group has
  std::unordered_set<std::string> withoutPassword;
  for (const configUser& u : next.Users) {
    // Disabling an account is a deliberate lock, so it is not reported as a lost login.
    if (u.Disabled) continue;
    if (!nextGroups.contains(u.PrimaryGroup)) withoutGroup.emplace(u.Name, u.PrimaryGroup);
    if (!CanLogIn(u)) withoutPassword.insert(u.Name);
  }
  std::vector<std::string> lostGroup, lostPassword;
  if (!withoutGroup.empty() || !withoutPassword.empty()) {
    const std::unordered_set<int64_t> runningGroups = groupIDsOf(running);
    for (const ServedUser& u : served) {
      // Someone without a usable password or an existing group cannot log in now and so has
      // nothing to lose. If ann is served with group 100, which exists, and next gives her 200,
      // which no group has, she is listed as "ann (200)". A user dropped from next is in neither
      // collection and is not reported.
      if (!u.CanLogIn || !runningGroups.contains(u.PrimaryGroup)) continue;
      if (auto it = withoutGroup.find(u.Name); it != withoutGroup.end()) {
        lostGroup.push_back(fmt::format("{} ({})", u.Name, it->second));
        // Erased once reported, so a name served twice is listed and counted once.
        withoutGroup.erase(it);
      }
      // Checked apart from the group, so a user who would lose both appears in both findings.
      if (withoutPassword.erase(u.Name) > 0) lostPassword.push_back(u.Name);
    }
  }
  if (!lostGroup.empty())
    refusals.push_back(fmt::format("{} users who can log in now would have a PrimaryGroup that no group has: {}",
                                   lostGroup.size(), ShortList(lostGroup)));
  if (!lostPassword.empty())
    refusals.push_back(fmt::format("{} users who can log in now would have no valid PassSHA256 or PassHash: {} "
                                   "(Disabled = true locks an account)",
                                   lostPassword.size(), ShortList(lostPassword)));
  return refusals;
}

}  // namespace veyrun
