#pragma once
// The server's handler interfaces. Operations are awaitables so that a backend
// can do network I/O without blocking a thread; the server awaits each call
// before reading the connection's next message.
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "ldap/error.h"
#include "ldap/records.h"

namespace ldap {

// The client connection as handlers see it.
class ServerConn {
 public:
  virtual ~ServerConn() = default;
  // Unique for the life of the process; backends key per-connection state by it.
  [[nodiscard]] virtual uint64_t ID() const = 0;
  [[nodiscard]] virtual std::string RemoteAddress() const = 0;
  // This end's address in the same form; "" where there is none.
  [[nodiscard]] virtual std::string LocalAddress() const { return {}; }
  // Closes the socket; the connection loop then ends.
  virtual void Close() = 0;
};

struct BindOutcome {
  uint64_t ResultCode = 0;   // what the client receives
  std::optional<Error> Err;  // only logged
  // What the credentials that bound were, for a SessionCheck; opaque to the server.
  uint64_t Credentials = 0;
};

// Disconnect: what the connection's bind established is gone (a proxy's
// upstream connection ended under a bound client). The server answers the
// request, sends the Notice of Disconnection (RFC 4511 4.4.1, code 52) and
// closes the connection, so the client reconnects and binds again instead of
// going on as someone it no longer is.
struct SearchOutcome {
  ServerSearchResult Result;
  std::optional<Error> Err;
  bool Disconnect = false;
};

struct CompareOutcome {
  uint64_t ResultCode = 0;   // what the client receives: 6 true, 5 false, or a refusal
  std::optional<Error> Err;  // only logged
  bool Disconnect = false;
};

class Binder {
 public:
  virtual ~Binder() = default;
  virtual boost::asio::awaitable<BindOutcome> Bind(std::string bindDN, std::string bindSimplePw,
                                                   ServerConn& conn) = 0;
};

class Searcher {
 public:
  virtual ~Searcher() = default;
  virtual boost::asio::awaitable<SearchOutcome> Search(std::string boundDN, SearchRequest searchReq,
                                                       ServerConn& conn) = 0;
};

class Comparer {
 public:
  virtual ~Comparer() = default;
  virtual boost::asio::awaitable<CompareOutcome> Compare(std::string boundDN, CompareRequest req,
                                                         ServerConn& conn) = 0;
};

// For a backend whose accounts change while connections stay bound (a reload):
// before an operation of a connection bound with a non-empty DN, the server
// compares Generation() with its value before the bind (or the last check);
// when it moved, StillBound decides, and false returns the connection to
// anonymous before the operation is handled.
class SessionCheck {
 public:
  virtual ~SessionCheck() = default;
  // Read before every operation of a bound connection: must be cheap.
  [[nodiscard]] virtual uint64_t Generation() const = 0;
  // credentials: the bind's BindOutcome::Credentials. Called on the connection's thread.
  [[nodiscard]] virtual bool StillBound(const std::string& boundDN, uint64_t credentials,
                                        ServerConn& conn) const = 0;
};

class Closer {
 public:
  virtual ~Closer() = default;
  // Its error, if any, is ignored.
  virtual boost::asio::awaitable<void> Close(ServerConn& conn) = 0;
};

}  // namespace ldap
