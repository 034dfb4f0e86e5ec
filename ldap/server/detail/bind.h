#pragma once
// The server side of a bind: version and method checks, routing by bind DN, the
// handler call, and the Bind Response.
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "ber/element.h"
#include "ber/packet.h"
#include "ldap/server/handler.h"
#include "ldap/server/route.h"

namespace ldap {

struct BindHandling {
  uint64_t ResultCode = 0;  // what the client receives
  std::string BindDN;       // the DN as sent; the connection's bound DN when ResultCode is 0
  uint64_t Credentials = 0;  // the handler's BindOutcome::Credentials
  // The request lacked a child or had one of the wrong kind: it is answered with
  // code 1 and the connection is then closed.
  bool Malformed = false;
};

// Only LDAP version 3 and simple authentication are served (48 otherwise, without
// calling a handler). The handler is the one routeFunc picks for the bind DN, used
// exactly as sent; its code is passed on unchanged and its error only logged. An
// exception from the handler gives 1. Writes nothing to the connection. The
// request's octets must stay in place until the handling completes.
// What a connection is bound as.
struct BoundSession {
  std::string DN;            // "": anonymous
  uint64_t Credentials = 0;  // BindHandling::Credentials
  uint64_t Generation = 0;   // SessionCheck::Generation() when last known to hold
};

boost::asio::awaitable<BindHandling> handleBindRequest(ber::Element req,
                                                       const HandlerTable<Binder>& bindFns,
                                                       ServerConn& conn);

}  // namespace ldap
