#pragma once
// The server side of a bind: version and method checks, routing by bind DN, the
// handler call, and the Bind Response.
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "ber/element.h"
#include "ber/packet.h"
#include "ldap/server/bind_throttle.h"
#include "ldap/server/detail/connection.h"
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

// What a bind with a password must pass before its handler is called.
struct BindGuards {
  bool RequireTLS = false;
  BindThrottle* Throttle = nullptr;  // null: no throttling
};

// What a connection is bound as.
struct BoundSession {
  std::string DN;            // "": anonymous
  uint64_t Credentials = 0;  // BindHandling::Credentials
  uint64_t Generation = 0;   // SessionCheck::Generation() when last known to hold
};

// Only LDAP version 3 and simple authentication are served (48 otherwise, without
// calling a handler). The handler is the one routeFunc picks for the bind DN, used
// exactly as sent; its code is passed on unchanged and its error only logged. An
// exception from the handler gives 1. A bind with a password gets 13 without
// the handler on a connection not under TLS when guards.RequireTLS, and 51
// while the throttle holds its name and address (logged at WARNING); the
// handler's 0 and 49 are then told to the throttle. Writes nothing to the
// connection. The request's octets must stay in place until the handling
// completes.
boost::asio::awaitable<BindHandling> handleBindRequest(ber::Element req,
                                                       const HandlerTable<Binder>& bindFns,
                                                       Connection& conn, const BindGuards& guards);

}  // namespace ldap
