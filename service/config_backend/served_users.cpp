/*
 * Reduces each configured user to a short summary, in which a PassSHA256 counts towards logging in
 * only if it decodes, a PassHash as soon as it is not empty.
 */
#include "service/config_backend/served_users.h"

#include "service/config_backend/password.h"

namespace veyrun {

bool CanLogIn(const configUser& user) {
  return !user.Disabled && (DecodeSHA256Hex(user.PassSHA256).has_value() || !user.PassHash.empty());
}

std::vector<ServedUser> ServedUsersOf(const config& cfg) {
  std::vector<ServedUser> served;
  served.reserve(cfg.Users.size());
  for (const configUser& u : cfg.Users) served.push_back({u.Name, u.PrimaryGroup, CanLogIn(u)});
  return served;
}

}  // namespace veyrun
