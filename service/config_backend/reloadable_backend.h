#pragma once
// The config backend behind a snapshot that a reload replaces in one step. Each
// operation runs on the snapshot that was current when it began, so connections
// already open see the new users and groups from their next operation on, and
// an operation in progress is never answered from half of each.
#include <atomic>
#include <memory>
#include <string>

#include "ldap/server/handler.h"
#include "service/config/config.h"
#include "service/config_backend/config_handler.h"

namespace veyrun {

class reloadableConfigBackend final : public ldap::Binder,
                                      public ldap::Searcher,
                                      public ldap::Comparer,
                                      public ldap::Closer {
 public:
  explicit reloadableConfigBackend(config cfg);

  // Builds every entry of cfg, then swaps it in.
  void Replace(config cfg);
  // The configuration the backend answers from now, without its users.
  [[nodiscard]] std::shared_ptr<const config> Current() const;

  boost::asio::awaitable<ldap::BindOutcome> Bind(std::string bindDN, std::string bindSimplePw,
                                                 ldap::ServerConn& conn) override;
  boost::asio::awaitable<ldap::SearchOutcome> Search(std::string boundDN,
                                                     ldap::SearchRequest searchReq,
                                                     ldap::ServerConn& conn) override;
  boost::asio::awaitable<ldap::CompareOutcome> Compare(std::string boundDN,
                                                       ldap::CompareRequest req,
                                                       ldap::ServerConn& conn) override;
  boost::asio::awaitable<void> Close(ldap::ServerConn& conn) override;

 private:
  // The handler refers to cfg, so both live and go together. The users are
  // dropped once their entries are built: with many users they are most of
  // the configuration, and the entries hold all a search or bind needs.
  struct snapshot {
    explicit snapshot(config c) : cfg(std::move(c)), handler(cfg) { std::vector<configUser>().swap(cfg.Users); }
    config cfg;
    configHandler handler;
  };
  std::atomic<std::shared_ptr<snapshot>> current_;
};

}  // namespace veyrun
