#pragma once
// What a reload refuses: a configuration that would lock users out, or that
// changes settings only a restart applies. Each finding is one sentence for
// the log; none means the reload may go ahead.
#include <string>
#include <vector>

#include "service/config/config.h"
#include "service/config_backend/served_users.h"

namespace veyrun {

// The findings on one configuration that lock users out, for a start (as
// warnings) and `veyrun --check`: for any backend the signs of a file cut
// short (a last line without its line break, a [[Users]] table without a
// Name); for the config backend no users, an empty or invalid BaseDN, and
// users whose PrimaryGroup no group has (their DNs would hold an empty ou).
[[nodiscard]] std::vector<std::string> LockoutRisks(const config& cfg);
// Logs each of them at WARNING: a start and --check go ahead in spite of them.
void WarnLockoutRisks(const config& cfg);

// The restart-only settings whose value differs, as "[Section] Key" (or "Key").
[[nodiscard]] std::vector<std::string> RestartOnlyChanges(const config& running,
                                                          const config& next);

// What refuses a reload from running (the configuration served now, its users
// summed up in served) to next: the restart-only changes, the signs of a cut file, and what
// changes who can log in: no users where there were users, BaseDN changed to
// an empty or invalid one, users who can log in now but would have no group
// with their PrimaryGroup or no valid password digest (Disabled = true is the
// way to lock an account). A fault next shares with running changes nobody's
// login and is no reason to refuse it.
[[nodiscard]] std::vector<std::string> ReloadRefusals(const config& running, const std::vector<ServedUser>& served,
                                                      const config& next);

}  // namespace veyrun
