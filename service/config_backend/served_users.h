#pragma once
// What outlives a user's full record once its entries are built: enough to
// tell whether a reload would lock the user out.
#include <cstdint>
#include <string>
#include <vector>

#include "service/config/config.h"

namespace veyrun {

struct ServedUser {
  std::string Name;  // as configured
  int64_t PrimaryGroup = 0;
  bool CanLogIn = false;  // enabled, with a usable PassSHA256 or a PassHash; its group not considered
};

// A bind can succeed for the user, given its group. A PassHash has been
// checked as the file was read.
[[nodiscard]] bool CanLogIn(const configUser& user);

// One per user of cfg, in its order.
[[nodiscard]] std::vector<ServedUser> ServedUsersOf(const config& cfg);

}  // namespace veyrun
