#pragma once
// Choosing the handler for a DN, and the tables of handlers by base DN.
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ldap {

// The name in funcNames that best fits dn: a plain, case-sensitive suffix test
// (so "c=com" fits "uid=a,dc=com"), the name with the most comma-separated pieces
// winning, the first examined among equals. "" (which fits every DN) when no
// other name fits.
[[nodiscard]] std::string routeFunc(std::string_view dn, const std::vector<std::string>& funcNames);
// The same as a view into funcNames: routing a request copies no name.
[[nodiscard]] std::string_view routeName(std::string_view dn, const std::vector<std::string>& funcNames);

// Handlers by base DN. Filled before serving starts and only read afterwards.
template <class Handler>
class HandlerTable {
 public:
  // Puts the handler under baseDN, replacing any handler already there.
  void Set(std::string baseDN, std::shared_ptr<Handler> handler) {
    for (size_t i = 0; i < names_.size(); ++i) {
      if (names_[i] == baseDN) {
        handlers_[i] = std::move(handler);
        return;
      }
    }
    names_.push_back(std::move(baseDN));
    handlers_.push_back(std::move(handler));
  }

  [[nodiscard]] const std::vector<std::string>& Names() const { return names_; }

  // The handler that routeFunc picks for dn; nullptr only when "" is not registered.
  [[nodiscard]] Handler* Route(std::string_view dn) const { return Find(routeName(dn, names_)); }

  [[nodiscard]] Handler* Find(std::string_view baseDN) const {
    for (size_t i = 0; i < names_.size(); ++i) {
      if (names_[i] == baseDN) return handlers_[i].get();
    }
    return nullptr;
  }

  [[nodiscard]] const std::vector<std::shared_ptr<Handler>>& Handlers() const { return handlers_; }

 private:
  std::vector<std::string> names_;
  std::vector<std::shared_ptr<Handler>> handlers_;
};

}  // namespace ldap
