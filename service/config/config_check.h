#pragma once
// What a configuration that loads may still get wrong: the same user twice,
// IDs shared, other and member groups named by an ID no group has. (What locks
// users out, as a primary group or a base DN that is not there, is
// LockoutRisks'.)
#include <string>
#include <vector>

#include "service/config/config.h"

namespace veyrun {

// Appends text to a list of warnings (cfg.Origin.Warnings) up to a bound, past
// which a last line says that more were left out: a file of millions of slips
// would otherwise cost far more memory than the file itself.
void AddWarning(std::vector<std::string>& warnings, std::string text);

// "a, b, c, d, e and 3 more": a long list in one line names its first five
// (thousands of users without a UnixID must not give a line as long as the file).
[[nodiscard]] std::string ShortList(const std::vector<std::string>& items);

// One line per finding, users and groups named as "[[Users]] #3 dave" (their
// place in the file). Nothing here stops a start: each finding has a
// well-defined outcome, which the line says.
[[nodiscard]] std::vector<std::string> CheckConfig(const config& cfg);

}  // namespace veyrun
