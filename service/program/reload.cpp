#include "service/program/reload.h"

#include "logging/logging.h"
#include "service/program/memory_release.h"
#include "service/program/notify.h"
#include "service/statistics/service_maps.h"
#include "stats/stats.h"

namespace veyrun {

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
  check(running.Syslog != next.Syslog, "Syslog");
  return changed;
}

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

bool configReloader::Reload() {
  std::lock_guard lock(reloading_);
  NotifyServiceManager(ReloadingState());
  auto next = load_();
  if (!next) {
    log.SetDebug(debug_);  // loading may already have switched it
    log.Error("Configuration reload failed, keeping the running one: {}", next.error());
    stats_general().Add("reload_errors", 1);
    NotifyServiceManager("READY=1");
    return false;
  }
  for (const std::string& setting : RestartOnlyChanges(running_, *next))
    log.Warning("Configuration reload: {} changes only with a restart; keeping the running value",
                setting);
  config merged = MergeReloadable(running_, *next);
  debug_ = merged.Debug;
  log.SetDebug(debug_);
  const size_t users = merged.Users.size();
  const size_t groups = merged.Groups.size();
  if (backend_) backend_->Replace(std::move(merged));
  // The replaced entries are freed once no operation holds them: usually now.
  ReleaseFreedMemory();
  log.Notice("Configuration reloaded: {} users, {} groups", users, groups);
  stats_general().Add("reloads", 1);
  NotifyServiceManager("READY=1");
  return true;
}

}  // namespace veyrun
