#pragma once
// What a reload refuses: a configuration that would lock users out, or that
// changes settings only a restart applies. Each finding is one sentence for
// the log; none means the reload may go ahead.
#include <string>
#include <vector>

#include "service/config/config.h"

namespace veyrun {

// The findings on one configuration that lock users out, for a start (as
// warnings) and `veyrun --check`: for the config backend an empty or invalid
// BaseDN, no users, users whose PrimaryGroup no group has (their DNs would
// hold an empty ou); for any backend a text whose last line has no line
// break (the file looks cut off).
[[nodiscard]] std::vector<std::string> LockoutRisks(const config& cfg);

// The restart-only settings whose value differs, as "[Section] Key" (or "Key").
[[nodiscard]] std::vector<std::string> RestartOnlyChanges(const config& running,
                                                          const config& next);

// What refuses a reload from running (the configuration served now, with its
// users) to next: the restart-only changes, LockoutRisks(next) except no users
// where running had none either, and users who can log in now but would have
// no valid password digest (Disabled = true is the way to lock an account).
[[nodiscard]] std::vector<std::string> ReloadRefusals(const config& running, const config& next);

}  // namespace veyrun
