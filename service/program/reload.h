#pragma once
// Reloading the configuration while serving (SIGHUP, or a changed S3 object).
//
// The users, the groups, the base DN and Debug take effect; every other
// setting is read only at start-up. A configuration that fails to load, or
// that ReloadRefusals finds fault with (a restart-only setting changed, users
// locked out), is reported in one ERROR and the running one stays whole.
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"
#include "service/config/config.h"
#include "service/config_backend/reloadable_backend.h"

namespace veyrun {

// running with the reloadable settings of next.
[[nodiscard]] config MergeReloadable(const config& running, const config& next);

class configReloader {
 public:
  // Reads and checks the configuration as start-up does.
  using Loader = std::function<base::Expected<config, std::string>()>;

  // running: the configuration the process started with. backend: where new
  // users and groups go; null for a backend that has none (the proxy), where a
  // reload applies only Debug.
  configReloader(Loader load, reloadableConfigBackend* backend, config running);

  // One reload, with its log lines, the service manager told RELOADING=1 and
  // then READY=1, and "reloads" or "reload_errors" counted in "proxy". True
  // when the new configuration was swapped in. Reloads run one at a time.
  bool Reload();
  // Called after each reload that swapped a configuration in; empty: nothing.
  // Set before the first reload.
  std::function<void()> Reloaded;

 private:
  // outcome: "failed" (did not load) or "refused" (ReloadRefusals).
  void refuse(std::string_view outcome, const std::string& why);

  Loader load_;
  reloadableConfigBackend* backend_;
  const config running_;
  bool debug_;  // the Debug setting in effect
  std::mutex reloading_;
};

}  // namespace veyrun
