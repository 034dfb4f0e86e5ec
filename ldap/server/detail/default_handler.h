#pragma once
// The handler every table starts with under "": refuses binds with 48
// (Inappropriate Authentication), answers searches with no entries, compares with
// 53 (Unwilling To Perform), and closes a connection that ends.
#include "ldap/server/handler.h"

namespace ldap {

class defaultHandler final : public Binder, public Searcher, public Comparer, public Closer {
 public:
  boost::asio::awaitable<BindOutcome> Bind(std::string bindDN, std::string bindSimplePw,
                                           ServerConn& conn) override;
  boost::asio::awaitable<SearchOutcome> Search(std::string boundDN, SearchRequest searchReq,
                                               ServerConn& conn) override;
  boost::asio::awaitable<CompareOutcome> Compare(std::string boundDN, CompareRequest req,
                                                 ServerConn& conn) override;
  boost::asio::awaitable<void> Close(ServerConn& conn) override;
};

}  // namespace ldap
