#pragma once
// The proxy backend: binds and searches forwarded to the healthiest of several
// upstream LDAP servers.
//
// A caller may rely on:
// - each client connection gets one upstream connection (its session), opened by
//   its first operation and reused by every later one, on the client
//   connection's own executor (which one thread runs, as the server's workers
//   are run);
// - a session is opened on the up server with the smallest Ping; when its dial
//   fails that server is marked down at once and the next up ones are tried in
//   order of Ping before the operation is answered;
// - bind: 0 when the upstream accepts, 49 when it refuses, 52 when the upstream
//   connection failed or timed out (the session is then dropped) or no
//   session can be opened;
// - search: the upstream's entries and code; a Size Limit Exceeded end passes
//   its entries on; more than MaxSearchBytes of entries ends with 11 and drops
//   the session; an upstream connection that failed or timed out gives 52 and
//   drops the session, as does no session; any other failure gives its code
//   and no entries. Named attribute lists go upstream with the filter's
//   attribute names added, so the server's own filtering sees them;
// - compare: the upstream's 6 or 5 (or its refusal), 52 as for a search;
// - a bound client (non-empty boundDN) whose session ended, before or under a
//   search or compare, gets that answer (52, or 11 past MaxSearchBytes) with
//   Disconnect set, never a new anonymous session; an unbound client's next
//   operation gets a new session;
// - a monitor on the main context measures every server (connect and TLS
//   handshake, bounded by ConnectTimeout) every 60 s, every 5 s while one is
//   down, and at once when a session failed to open while it waited; the
//   results are the "servers" JSON of "proxy_backend". Only the measurement at
//   the start ends in `fatal` when it finds no server up (the default ends the
//   process with status 1); later, while none is up, Healthy() is false and
//   every operation is answered 52;
// - the one lock guards the sessions and the servers' Status and Ping, and is
//   never held across a connect, an upstream operation or a Close.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "ldap/client/conn.h"
#include "ldap/server/handler.h"
#include "service/config/config.h"
#include "service/proxy/backend_health.h"
#include "service/proxy/ldap_url.h"

namespace veyrun {

struct ldapSession {
  ldap::ServerConn* c = nullptr;
  ldap::ConnPtr ldap;
};

class ldapHandler final : public ldap::Binder,
                          public ldap::Searcher,
                          public ldap::Comparer,
                          public ldap::Closer,
                          public backendHealth,
                          public std::enable_shared_from_this<ldapHandler> {
 public:
  using fatalFunc = std::function<void(const std::string& text)>;
  static constexpr std::chrono::seconds pingInterval{60};
  static constexpr std::chrono::seconds retryInterval{5};  // while a server is down
  static constexpr std::chrono::minutes pingLimit{30};  // a slower server is never chosen

  // Parses the server URLs and measures every server once before it returns,
  // then starts the monitor on `mainContext`. A bad URL or no server up calls
  // `fatal` (default: log CRITICAL and exit 1) and returns null. cfg must
  // outlive the handler.
  [[nodiscard]] static std::shared_ptr<ldapHandler> newLdapHandler(
      const config& cfg, boost::asio::io_context& mainContext, fatalFunc fatal = {});

  boost::asio::awaitable<ldap::BindOutcome> Bind(std::string bindDN, std::string bindSimplePw,
                                                 ldap::ServerConn& conn) override;
  boost::asio::awaitable<ldap::SearchOutcome> Search(std::string boundDN,
                                                     ldap::SearchRequest searchReq,
                                                     ldap::ServerConn& conn) override;
  boost::asio::awaitable<ldap::CompareOutcome> Compare(std::string boundDN, ldap::CompareRequest req,
                                                       ldap::ServerConn& conn) override;
  boost::asio::awaitable<void> Close(ldap::ServerConn& conn) override;

  // Measures every server, one after another; an error when none is up.
  [[nodiscard]] boost::asio::awaitable<ldap::Status> ping();
  // The best server (see chooseBestServer) other than those in `tried`.
  [[nodiscard]] ldap::Result<ldapBackend> getBestServer(const std::vector<ldapBackend>& tried = {}) const;
  [[nodiscard]] std::vector<ldapBackend> Servers() const;
  // True while the last measurement found a server up (for /healthz).
  [[nodiscard]] bool Healthy() const override;
  [[nodiscard]] size_t SessionCount() const;
  // Stops the monitor (for tests; the process never does).
  void StopMonitor();

  struct state;  // the monitor's hand-off and timer (implementation only)
  ldapHandler(const config& cfg, boost::asio::io_context& mainContext, fatalFunc fatal);
  ~ldapHandler() override;

 private:
  // The client connection's live upstream connection, or null: the common case,
  // answered without the coroutine frame of getSession.
  [[nodiscard]] ldap::ConnPtr currentSession(ldap::ServerConn& conn) const;
  // The client connection's upstream connection, opened when it has none.
  [[nodiscard]] boost::asio::awaitable<ldap::Result<ldap::ConnPtr>> getSession(ldap::ServerConn& conn);
  boost::asio::awaitable<void> dropSession(ldap::ServerConn& conn);
  // `threads`: One for a session, which lives on its client connection's worker
  // (one thread runs each worker's context).
  [[nodiscard]] boost::asio::awaitable<ldap::Result<ldap::ConnPtr>> dial(
      const ldapBackend& server, ldap::Conn::Threads threads = ldap::Conn::Threads::Many);
  // A server whose dial failed: down until a measurement finds it up.
  void markDown(const ldapBackend& server, const ldap::Error& why);
  boost::asio::awaitable<void> monitor(std::shared_ptr<ldapHandler> self);
  void monitorServers();
  void offerPing();

  const config& cfg;
  fatalFunc fatal_;
  std::unordered_map<uint64_t, ldapSession> sessions;  // by connID
  std::vector<ldapBackend> servers;
  bool measured_ = false;  // on the monitor's side only: the first measurement is done
  mutable std::mutex lock;
  std::unique_ptr<state> s_;
};

// The up server with the smallest Ping below pingLimit, the first listed on a
// tie; null when there is none.
[[nodiscard]] const ldapBackend* chooseBestServer(const std::vector<ldapBackend>& servers);

// The frontend connection's identity, the key of its session: unique for the
// life of the process, unlike the pair of addresses, which a later connection
// may reuse.
[[nodiscard]] inline uint64_t connID(const ldap::ServerConn& conn) { return conn.ID(); }

// The attribute list to send upstream for a client's list: unchanged when it is
// empty or holds "*"; otherwise it gains every attribute name the filter tests
// that it lacks (compared without case), and "1.1" gives way to them.
[[nodiscard]] std::vector<std::string> upstreamAttributes(std::vector<std::string> requested,
                                                          const ldap::SearchFilter& filter);

// For a client's list with "+": moves the attributes of an upstream entry that
// neither list names (its operational ones) to its end and counts them in
// Operational, so that the server sends them as the upstream did.
void markOperational(ldap::Entry& entry, const std::vector<std::string>& requested,
                     const std::vector<std::string>& sentUpstream);

}  // namespace veyrun
