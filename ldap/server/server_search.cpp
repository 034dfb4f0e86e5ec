// The connection's side of a search: read the request, ask the handler, then
// write what SearchReplies makes of its answer.
#include <chrono>
#include <exception>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "ldap/debug.h"
#include "ldap/ldap.h"
#include "ldap/server/detail/connection.h"
#include "ldap/server/detail/extended.h"
#include "ldap/server/detail/request_budget.h"
#include "ldap/server/detail/request_controls.h"
#include "ldap/server/detail/result_encode.h"
#include "ldap/server/detail/search.h"
#include "ldap/server/detail/search_request.h"
#include "ldap/server/server.h"

namespace ldap {
namespace {

// A search's entries and its done go out together; a large result is written in
// pieces of about this size, so the reply buffer stays bounded.
constexpr size_t flushAt = 32 * 1024;

}  // namespace

boost::asio::awaitable<bool> Server::serveSearch(ber::Element req, uint64_t messageID,
                                                 const std::string& boundDN,
                                                 RequestControls& controls, RequestBudget& budget,
                                                 Connection& conn,
                                                 std::chrono::steady_clock::time_point started) {
  auto done = [&](const Error& err) {
    // A refused search is the client's to repeat at will: a WARNING with its
    // address, so that a stream of them collapses into a few lines.
    if (ResultCodeOctet(err.ResultCode()) == LDAPResultInsufficientAccessRights)
      LogWarning(fmt::format("handleSearchRequest error {} from {}", err.Text(), conn.RemoteAddress()));
    else
      Logf("handleSearchRequest error {}", err.Text());
    return encodeResult(messageID, ApplicationSearchResultDone, err.ResultCode(), "", "");
  };
  auto request = parseSearchRequest(req, budget);
  if (!request && budget.Exceeded()) {
    LogPlain(requestOverBudget);
    co_return false;
  }
  if (!request) {
    // A request that cannot be read ends the connection once answered.
    co_await sendReply(conn, done(Error::Wrap(LDAPResultOperationsError, request.error())));
    co_return false;
  }
  if (auto invalid = checkSearchRequest(*request))
    co_return co_await sendReply(conn, done(*invalid));
  if (auto invalid = compileSearchFilter(*request))
    co_return co_await sendReply(conn, done(*invalid));
  request->Controls = std::move(controls.Controls);

  std::string out;
  try {
    Searcher* searcher = searchFns_.Route(request->BaseDN);
    if (searcher == nullptr)
      co_return co_await sendReply(
          conn, done(Error::New(LDAPResultOperationsError, "no search handler")));
    SearchOutcome outcome = co_await searcher->Search(boundDN, *request, conn);
    if (outcome.Disconnect) {
      out = done(outcome.Err ? Error::Wrap(outcome.Result.ResultCode, *outcome.Err)
                             : Error::New(outcome.Result.ResultCode, "connection lost"));
      co_await sendReply(conn, out + noticeOfDisconnection());
      co_return false;
    }
    if (outcome.Err) {
      co_return co_await sendReply(conn,
                                   done(Error::Wrap(outcome.Result.ResultCode, *outcome.Err)));
    }
    SearchReplies replies(messageID, *request, std::move(outcome.Result), EnforceLDAP,
                          controls.Paging, started);
    while (!replies.Fill(out, flushAt)) {
      if (out.empty()) {
        // Entries looked at and none kept yet: the other connections of this
        // thread get their turn before the rest.
        co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
        continue;
      }
      if (!co_await sendReply(conn, out)) co_return false;
      out.clear();
    }
    if (replies.Err()) Logf("handleSearchRequest error {}", replies.Err()->Text());
  } catch (const std::exception& e) {
    // Entries already written stay written; the done carries the fault.
    out = done(
        Error::New(LDAPResultOperationsError, fmt::format("Search function panic: {}", e.what())));
  }
  co_return co_await sendReply(conn, out);
}

}  // namespace ldap
