#pragma once
// Reloading the configuration while serving (SIGHUP, or a changed S3 object).
//
// The users, the groups, the base DN and Debug take effect; every other
// setting is read only at start-up, so a changed one is reported at WARNING and
// the running value kept. A configuration that fails to load or to check is
// reported at ERROR and the running one stays.
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/expected.h"
#include "service/config/config.h"
#include "service/config_backend/reloadable_backend.h"

namespace veyrun {

// The restart-only settings whose value differs, as "[Section] Key" (or "Key").
[[nodiscard]] std::vector<std::string> RestartOnlyChanges(const config& running,
                                                          const config& next);
// running with the reloadable settings of next.
[[nodiscard]] config MergeReloadable(const config& running, const config& next);

class configReloader {
 public:
  // Reads and checks the configuration as start-up does.
  using Loader = std::function<base::Expected<config, std::string>()>;

  // running: the configuration the process started with. backend: where new
  // users and groups go; null for a backend that has none (the proxy), where a
  // reload only reports what would need a restart and applies Debug.
  configReloader(Loader load, reloadableConfigBackend* backend, config running);

  // One reload, with its log lines, the service manager told RELOADING=1 and
  // then READY=1, and "reloads" or "reload_errors" counted in "proxy". True
  // when the new configuration was swapped in. Reloads run one at a time.
  bool Reload();
  // Called after each reload that swapped a configuration in; empty: nothing.
  // Set before the first reload.
  std::function<void()> Reloaded;

 private:
  Loader load_;
  reloadableConfigBackend* backend_;
  const config running_;
  bool debug_;  // the Debug setting in effect
  std::mutex reloading_;
};

}  // namespace veyrun
