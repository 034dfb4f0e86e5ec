#include "service/program/reload.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "logging/logging.h"
#include "service/program/memory_release.h"
#include "service/program/reload_refusals.h"
#include "service/program/notify.h"
#include "service/statistics/service_maps.h"
#include "stats/stats.h"

namespace veyrun {

// Everything not named here keeps its running value, including settings added
// later that only start-up reads.
config MergeReloadable(const config& running, const config& next) {
  config merged = running;
  merged.Debug = next.Debug;
  merged.Backend.BaseDN = next.Backend.BaseDN;
  merged.Users = next.Users;
  merged.Groups = next.Groups;
  merged.Origin = next.Origin;  // the entries' timestamps
  return merged;
}

configReloader::configReloader(Loader load, reloadableConfigBackend* backend, config running)
    : load_(std::move(load)), backend_(backend), running_(std::move(running)), debug_(running_.Debug) {}

void configReloader::refuse(std::string_view outcome, const std::string& why) {
  log.SetDebug(debug_);  // loading may already have switched it
  log.Error("Configuration reload {}, keeping the running one: {}", outcome, why);
  stats_general().Add("reload_errors", 1);
  NotifyServiceManager("READY=1");
}

bool configReloader::Reload() {
  std::lock_guard lock(reloading_);
  NotifyServiceManager(ReloadingState());
  auto next = load_();
  if (!next) {
    refuse("failed", next.error());
    return false;
  }
  // The backend's snapshot holds the users served now; the start-up record no longer does.
  const std::shared_ptr<const config> serving = backend_ ? backend_->Current() : nullptr;
  const std::shared_ptr<const std::vector<ServedUser>> served =
      backend_ ? backend_->Served() : std::make_shared<const std::vector<ServedUser>>(ServedUsersOf(running_));
  if (const std::vector<std::string> refusals = ReloadRefusals(serving ? *serving : running_, *served, *next);
      !refusals.empty()) {
    refuse("refused", fmt::format("{}", fmt::join(refusals, "; ")));
    return false;
  }
  config merged = MergeReloadable(running_, *next);
  debug_ = merged.Debug;
  log.SetDebug(debug_);
  const size_t users = merged.Users.size();
  const size_t groups = merged.Groups.size();
  if (backend_) backend_->Replace(std::move(merged));
  // The replaced entries are freed once no operation holds them: usually now.
  ReleaseFreedMemory();
  if (Reloaded) Reloaded();
  log.Notice("Configuration reloaded: {} users, {} groups", users, groups);
  stats_general().Add("reloads", 1);
  NotifyServiceManager("READY=1");
  return true;
}

}  // namespace veyrun
