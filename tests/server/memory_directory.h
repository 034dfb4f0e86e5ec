#pragma once
// A small in-memory directory served by the test server: a few POSIX accounts
// with plain-text passwords and a group. Binds check DN and password exactly;
// searches return every entry and leave the rules to the server's enforcement.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ldap/server/handler.h"

namespace servertest {

inline constexpr const char* SampleBaseDN = "dc=example,dc=org";

class MemoryDirectory final : public ldap::Binder, public ldap::Searcher, public ldap::Closer {
 public:
  // alice (password "alicepw"), bob ("bobpw") and the group staff under SampleBaseDN.
  static std::shared_ptr<MemoryDirectory> Sample();

  void Add(std::shared_ptr<const ldap::Entry> entry, std::string password = {});

  boost::asio::awaitable<ldap::BindOutcome> Bind(std::string bindDN, std::string bindSimplePw,
                                                 ldap::ServerConn& conn) override;
  boost::asio::awaitable<ldap::SearchOutcome> Search(std::string boundDN,
                                                     ldap::SearchRequest searchReq,
                                                     ldap::ServerConn& conn) override;
  boost::asio::awaitable<void> Close(ldap::ServerConn& conn) override;

 private:
  std::vector<std::shared_ptr<const ldap::Entry>> entries_;
  std::map<std::string, std::string> passwords_;  // DN -> password
};

}  // namespace servertest
