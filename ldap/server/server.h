#pragma once
// The LDAP server: handlers registered by base DN, a TCP or TLS listener, and one
// coroutine per accepted connection that reads one message at a time, routes binds
// and searches to the best-fitting handler and answers or refuses the rest.
//
// Use (the program's main):
//
//   boost::asio::io_context io;
//   auto server = ldap::NewServer(io);
//   server->EnforceLDAP = true;
//   server->BindFunc("", backend);
//   server->SearchFunc("", backend);
//   server->CloseFunc("", backend);
//   boost::asio::co_spawn(io, server->ListenAndServeTLS(":636", cert, key),
//                         [](std::exception_ptr, ldap::Status s) { ... });
//   // run io on a pool of threads; server->Quit() from anywhere ends the serving call.
//
// What a client sees: a bind gets a Bind Response with the handler's code (48 for
// anything but version 3 simple binds); a failed bind leaves the connection
// anonymous. A search gets its entries and a Search Result Done with its code (2
// for a scope, alias dereferencing or limit out of range), paged by the server
// when it asks for paged results and the handler did not page itself. A compare
// gets the handler's code (53 from the default handler). Who am I? is answered
// with "dn:" and the bound DN, StartTLS as OfferStartTLS says; other extended
// requests get 2 "Unsupported extended request"; modify, add, delete and modify
// DN get 53; abandon gets no reply; an operation with a critical control the
// server does not honour gets 12. All of these keep the connection. Unbind, a
// request with missing or wrong-kind fields (answered where it has a response),
// other operations, malformed messages or controls, messages above
// MaxMessageSize (above Limits.MaxMessageSizeBeforeBind until a bind with a
// non-empty DN succeeds) and the time-outs of Limits end the connection; every
// close handler is then called.
//
// The Server must outlive the io_context's running: connection coroutines refer to
// it. Each connection runs on one serialised executor of its own (a strand of the
// construction io_context, or with ServeOnWorkers one worker thread's context); a
// handler's awaitables resume there, and ServerConn::Close() may be called from
// any thread.
//
// Configuration (handlers, EnforceLDAP, MaxMessageSize, Limits, RequireTLS,
// Throttle, MemoryFreed, OnListening, CountInto) must be complete before serving starts and must not change
// afterwards: connections read it without a lock. Handlers are called from many connections at once, but at most
// one call at a time per connection; a connection reads its next message only
// after the current one is handled and answered.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "ber/read.h"
#include "ldap/error.h"
#include "ldap/server/bind_throttle.h"
#include "ldap/server/handler.h"
#include "ldap/server/live_connections.h"
#include "ldap/server/limits.h"
#include "ldap/server/route.h"
#include "ldap/server/transport.h"
#include "net/tls_policy.h"
#include "stats/histogram.h"
#include "stats/stats.h"

namespace boost::asio {
class io_context;
namespace ssl {
class context;
}
}  // namespace boost::asio

namespace ldap {

class Connection;
class Watchdog;
class WorkerPool;
struct RequestControls;
struct BoundSession;
class RequestBudget;

class Server {
 public:
  // Handlers start as the default one under "" in every table: binds get 48
  // (Inappropriate Authentication), searches succeed with no entries, a closing
  // connection is closed. EnforceLDAP off, nothing counted.
  explicit Server(boost::asio::io_context& io);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // When true, the server itself applies the client's filter, scope, size limit,
  // time limit and attribute list to the entries a search handler returns; when
  // false those entries are sent exactly as returned.
  bool EnforceLDAP = false;
  // Largest LDAP message accepted on a connection; a peer that declares a larger
  // one is disconnected before anything is allocated for it.
  size_t MaxMessageSize = DefaultMaxMessageSize;
  // Sizes before a bind, time-outs and the connection cap (see limits.h).
  ConnectionLimits Limits;
  // The oldest TLS version LDAPS and StartTLS accept; set before they are set up.
  net::TLSVersion TLSMinVersion = net::TLSVersion::TLS12;
  // Prints the controls of every request to standard output.
  bool Debug = false;
  // A simple bind with a password on a connection not under TLS (LDAPS, or
  // plain after StartTLS) gets 13, Confidentiality Required, unchecked.
  bool RequireTLS = false;
  // Failed binds with a password are counted here, and while it holds a name
  // and address their binds get 51, Busy, unchecked. Null: no throttling.
  std::shared_ptr<BindThrottle> Throttle;
  // Called on a connection's thread where memory was just freed (the connection
  // ended, or a large message was handled), so that the program may give it back
  // to the system; must return at once. Empty: nothing is called.
  std::function<void()> MemoryFreed;
  // Called when a listener is open, before it accepts its first connection, on
  // the io_context given at construction; ListeningPort() is then its port. A
  // program tells its service manager it is ready from here. Empty: nothing.
  std::function<void()> OnListening;

  // Put a handler under baseDN, replacing the one there ("" replaces the default).
  void BindFunc(std::string baseDN, std::shared_ptr<Binder> bindFn);
  void SearchFunc(std::string baseDN, std::shared_ptr<Searcher> searchFn);
  void CloseFunc(std::string baseDN, std::shared_ptr<Closer> closeFn);
  // Offers StartTLS (RFC 4511 4.14) on plain listeners with this certificate
  // (chain) and key from PEM files: after the response the connection turns to
  // TLS (TLSMinVersion or later) and is anonymous again. Refused with 1 when TLS is on already
  // or further requests were sent behind it; without this call StartTLS gets 2
  // like any unknown extended request. An error when the files cannot be loaded.
  // Call before serving starts.
  [[nodiscard]] Status OfferStartTLS(const std::string& certFile, const std::string& keyFile);
  // Compares route by the entry's DN, as binds by the bind DN.
  void CompareFunc(std::string baseDN, std::shared_ptr<Comparer> compareFn);
  // Bound connections are checked with this before their operations (see
  // SessionCheck); without one a bind holds until the next bind. Call before
  // serving starts.
  void CheckSessionsWith(std::shared_ptr<SessionCheck> check) { sessions_ = std::move(check); }

  // Counts into map from here on: "Conns" for every connection served, and
  // "Binds", "Unbinds" and "Searches" for the requests that passed the message
  // envelope. Null (the default) counts nothing. Call before serving starts.
  void CountInto(std::shared_ptr<veyrun::stats::Map> map);
  // The map given to CountInto, or null.
  [[nodiscard]] const std::shared_ptr<veyrun::stats::Map>& Counts() const { return counts_; }
  // Records from here on how long each bind and each search took, from the
  // request read to its last reply written. Null records nothing. Call before
  // serving starts.
  void TimeInto(std::shared_ptr<const veyrun::stats::Histogram> binds,
                std::shared_ptr<const veyrun::stats::Histogram> searches);
  // Connections being served now; safe from any thread.
  [[nodiscard]] size_t OpenConnections() const { return live_.Count(); }

  // Listens on `listen` ("host:port"; an empty host means every interface, IPv6
  // hosts in brackets) and serves until Quit(). Returns an error at once when the
  // address cannot be listened on, and Ok after Quit(). A failing accept (such as
  // running out of file descriptors) is logged and retried after a back-off of
  // 5 ms, doubling up to 1 s; it never ends serving.
  boost::asio::awaitable<Status> ListenAndServe(std::string listen);
  // The same over TLS with one certificate (chain) and its key from PEM files; no
  // client certificate is asked for. Returns an error at once when either file
  // cannot be loaded.
  boost::asio::awaitable<Status> ListenAndServeTLS(std::string listen, std::string certFile,
                                                   std::string keyFile);
  // Connections accepted from here on run on `threads` io_contexts of their own,
  // each run by one thread the Server owns and handed out in turn, instead of on
  // strands of the construction io_context; listeners stay on that io_context.
  // Call before serving starts, at most once. The threads end with the Server:
  // connections still open then are dropped without their close handlers.
  void ServeOnWorkers(unsigned threads);

  // Ends every serving call: listeners close, a connection accepted at that moment
  // is closed, connections already being served run on. Safe from any thread,
  // also before serving starts (serving then returns at once).
  void Quit();
  // Graceful stop: Quit(), then connections waiting for their next message are
  // closed at once, connections in the middle of an operation send its reply and
  // end, and whatever is still open after `grace` is closed. Completes when every
  // connection has ended (close handlers run), or one second after the forced
  // close at the latest. Call from a context other than the workers'.
  boost::asio::awaitable<void> Shutdown(std::chrono::milliseconds grace);
  // The port of the most recently opened listener (0 before one is open); useful
  // with port 0.
  [[nodiscard]] uint16_t ListeningPort() const { return port_.load(); }

  // Serves one connection over any transport until it ends, then calls every close
  // handler and closes the transport. Counts the connection. The accept loop uses
  // this for every socket; tests and fuzzers feed it in-memory transports.
  boost::asio::awaitable<void> ServeConnection(std::shared_ptr<Transport> transport);

 private:
  struct Listener;
  boost::asio::awaitable<Status> serve(std::shared_ptr<Listener> listener);
  boost::asio::awaitable<void> handleConnection(Connection& conn, Watchdog& watchdog,
                                                LiveConnections::Slot& slot);
  // Checks one message's envelope and handles it; false ends the connection.
  // moreBuffered: octets of further messages have arrived behind this one.
  boost::asio::awaitable<bool> handleMessage(ber::Element message, BoundSession& session,
                                             bool moreBuffered, Connection& conn,
                                             Watchdog& watchdog);
  // A bound session whose credentials the session check no longer accepts
  // turns anonymous.
  void confirmSession(BoundSession& session, Connection& conn) const;
  // Answers StartTLS, then turns the connection to TLS; false ends the connection.
  boost::asio::awaitable<bool> startTLS(uint64_t messageID, std::string& boundDN,
                                        bool moreBuffered, Connection& conn, Watchdog& watchdog);
  // Answers one search (entries and done, written in few writes); false ends the
  // connection.
  // req is read in place, within budget; its time limit counts from started.
  boost::asio::awaitable<bool> serveSearch(ber::Element req, uint64_t messageID,
                                           const std::string& boundDN, RequestControls& controls,
                                           RequestBudget& budget, Connection& conn,
                                           std::chrono::steady_clock::time_point started);
  void countConns(int64_t delta) { conns_.Add(delta); }
  void countBinds(int64_t delta) { binds_.Add(delta); }
  void countUnbinds(int64_t delta) { unbinds_.Add(delta); }
  void countSearches(int64_t delta) { searches_.Add(delta); }

  boost::asio::io_context& io_;
  HandlerTable<Binder> bindFns_;
  HandlerTable<Searcher> searchFns_;
  HandlerTable<Closer> closeFns_;
  HandlerTable<Comparer> compareFns_;
  std::shared_ptr<boost::asio::ssl::context> startTLS_;  // null: StartTLS not offered
  std::shared_ptr<SessionCheck> sessions_;               // null: binds hold
  // Counters that count nothing until CountInto; each thread counts in cells of
  // its own, so requests on many threads never contend here.
  std::shared_ptr<veyrun::stats::Map> counts_;
  veyrun::stats::Counter conns_, binds_, unbinds_, searches_;
  std::shared_ptr<const veyrun::stats::Histogram> bindTimes_, searchTimes_;
  std::atomic<bool> quit_{false};
  // Accepted connections still being served; shared with their coroutines, whose
  // frames may be destroyed after the Server (with the io_context).
  std::shared_ptr<std::atomic<size_t>> accepted_ = std::make_shared<std::atomic<size_t>>(0);
  std::atomic<uint16_t> port_{0};
  std::mutex listenersMutex_;
  std::vector<std::shared_ptr<Listener>> listeners_;
  LiveConnections live_;
  std::unique_ptr<WorkerPool> workers_;  // null: connections on strands of io_
};

// A new server on io (the same as constructing one).
[[nodiscard]] std::unique_ptr<Server> NewServer(boost::asio::io_context& io);

}  // namespace ldap
