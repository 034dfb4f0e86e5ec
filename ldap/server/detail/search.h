#pragma once
// The server side of a search: reading the request, routing by base DN, the
// handler call, and, when enforcement is on, the filter, scope, size limit, time
// limit and attribute selection applied to the handler's entries as they are sent.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ber/packet.h"
#include "ldap/error.h"
#include "ldap/records.h"
#include "ldap/server/detail/connection.h"
#include "ldap/server/route.h"

namespace ldap {

// The request element's eight children as a SearchRequest (Controls left empty).
// A missing child, or one of the wrong kind, is an Error with code 1 ("Bad search
// request"); a filter that cannot be written as a string is DecompileFilter's error.
// Limits above the largest int read as that largest value.
[[nodiscard]] Result<SearchRequest> parseSearchRequest(const ber::Packet& req);

// RFC 4511 4.5.1.8: no names (or only "") select every attribute, as does "*"
// among the names; "1.1" alone selects none. Otherwise, in the entry's order, each
// attribute once for every requested name equal to its name regardless of case.
[[nodiscard]] std::vector<const EntryAttribute*> filterAttributes(
    const Entry& entry, const std::vector<std::string>& attributes);

struct SearchHandling {
  // For the done message: 0, 3 (Time Limit Exceeded: the handling took longer than
  // the request's limit), 4 (Size Limit Exceeded: a further entry would have gone
  // past the limit), or the code of a failure.
  uint64_t ResultCode = 0;
  std::optional<Error> Err;  // why the search failed; logged
  bool Malformed = false;    // the request could not be read: answered, then closed
};

// Handles one search request and writes its Search Result Entry messages (never the
// Search Result Done). Entries are never modified.
boost::asio::awaitable<SearchHandling> handleSearchRequest(const ber::Packet& req,
                                                           uint64_t messageID,
                                                           const std::string& boundDN,
                                                           const HandlerTable<Searcher>& searchFns,
                                                           Connection& conn, bool enforceLDAP);

}  // namespace ldap
