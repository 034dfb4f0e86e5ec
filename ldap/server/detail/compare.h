#pragma once
// The server side of a compare (RFC 4511 4.10): reading the request, routing by
// the entry's DN, and the handler call.
#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "ber/element.h"
#include "ldap/error.h"
#include "ldap/records.h"
#include "ldap/server/handler.h"
#include "ldap/server/route.h"

namespace ldap {

// SEQUENCE { entry, SEQUENCE { attributeDesc, assertionValue } }; anything else
// is an Error with code 2 (Protocol Error).
[[nodiscard]] Result<CompareRequest> parseCompareRequest(const ber::Element& req);

struct CompareHandling {
  uint64_t ResultCode = 0;  // for the Compare Response
  bool Malformed = false;   // answered, then the connection is closed
  bool Disconnect = false;  // answered, then the Notice of Disconnection and the close
};

// The handler is the one routeFunc picks for the entry's DN; its code is passed
// on unchanged and its error only logged. An exception from it gives 1.
boost::asio::awaitable<CompareHandling> handleCompareRequest(
    ber::Element req, const std::string& boundDN, const HandlerTable<Comparer>& compareFns,
    ServerConn& conn);

}  // namespace ldap
