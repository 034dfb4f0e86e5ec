#include "ldap/server/route.h"

#include <algorithm>

namespace ldap {
namespace {

size_t pieces(std::string_view name) {
  return static_cast<size_t>(std::count(name.begin(), name.end(), ',')) + 1;
}

}  // namespace

std::string_view routeName(std::string_view dn, const std::vector<std::string>& funcNames) {
  std::string_view pick;
  for (const std::string& name : funcNames) {
    if (!dn.ends_with(name)) continue;
    // An empty pick counts as no pieces, so any fitting non-empty name beats "".
    size_t pickSize = pick.empty() ? 0 : pieces(pick);
    if (pieces(name) > pickSize) pick = name;
  }
  return pick;
}

std::string routeFunc(std::string_view dn, const std::vector<std::string>& funcNames) {
  return std::string(routeName(dn, funcNames));
}

}  // namespace ldap
