/*
 * Supplies fixed answers without looking at the request: binds and compares are refused, a search
 * gives a default-constructed outcome, and Close closes the connection.
 */
#include "ldap/server/detail/default_handler.h"

#include "ldap/ldap.h"

namespace ldap {

// The refusal carries a code but no error, so handleBindRequest logs no handler error for it.
boost::asio::awaitable<BindOutcome> defaultHandler::Bind(std::string, std::string, ServerConn&) {
  co_return BindOutcome{LDAPResultInappropriateAuthentication, std::nullopt};
}

boost::asio::awaitable<SearchOutcome> defaultHandler::Search(std::string, SearchRequest,
                                                             ServerConn&) {
  co_return SearchOutcome{};
}

boost::asio::awaitable<CompareOutcome> defaultHandler::Compare(std::string, CompareRequest,
                                                               ServerConn&) {
  co_return CompareOutcome{LDAPResultUnwillingToPerform, std::nullopt};
}

boost::asio::awaitable<void> defaultHandler::Close(ServerConn& conn) {
  conn.Close();
  co_return;
}

}  // namespace ldap
