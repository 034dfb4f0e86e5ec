#pragma once
// The config backend behind a snapshot that a reload replaces in one step. Each
// operation runs on the snapshot that was current when it began, so connections
// already open see the new users and groups from their next operation on, and
// an operation in progress is never answered from half of each. A connection
// bound before a reload stays bound only while its account exists, is enabled
// and keeps its credentials (the server asks before its next operation).
#include <atomic>
#include <memory>
#include <string>

#include "ldap/server/handler.h"
#include "service/config/config.h"
#include "service/config_backend/config_handler.h"
#include "service/config_backend/served_users.h"

namespace veyrun {

class reloadableConfigBackend final : public ldap::Binder,
                                      public ldap::Searcher,
                                      public ldap::Comparer,
                                      public ldap::Closer,
                                      public ldap::SessionCheck {
 public:
  explicit reloadableConfigBackend(config cfg);

  // Builds every entry of cfg, then swaps it in.
  void Replace(config cfg);
  // The configuration the backend answers from now, without its Users: the
  // entries built from them and Served() stand in for them.
  [[nodiscard]] std::shared_ptr<const config> Current() const;
  // A summary of each user served now, in the configuration's order.
  [[nodiscard]] std::shared_ptr<const std::vector<ServedUser>> Served() const;

  boost::asio::awaitable<ldap::BindOutcome> Bind(std::string bindDN, std::string bindSimplePw,
                                                 ldap::ServerConn& conn) override;
  boost::asio::awaitable<ldap::SearchOutcome> Search(std::string boundDN,
                                                     ldap::SearchRequest searchReq,
                                                     ldap::ServerConn& conn) override;
  boost::asio::awaitable<ldap::CompareOutcome> Compare(std::string boundDN,
                                                       ldap::CompareRequest req,
                                                       ldap::ServerConn& conn) override;
  boost::asio::awaitable<void> Close(ldap::ServerConn& conn) override;
  // One more with each Replace.
  [[nodiscard]] uint64_t Generation() const override;
  [[nodiscard]] bool StillBound(const std::string& boundDN, uint64_t credentials,
                                ldap::ServerConn& conn) const override;

 private:
  // The handler refers to cfg, so both live and go together. The full user
  // records are dropped once the handler has built its entries from them.
  struct snapshot {
    explicit snapshot(config c);
    config cfg;
    configHandler handler;
    std::vector<ServedUser> served;
  };
  std::atomic<std::shared_ptr<snapshot>> current_;
  // Moved after the snapshot is stored: whoever reads a generation finds at
  // least that snapshot.
  std::atomic<uint64_t> generation_{0};
};

}  // namespace veyrun
