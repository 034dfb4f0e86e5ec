#pragma once
// One client connection to an LDAP server, shared by any number of coroutines.
//
// Everything the connection does runs on its executor (a strand of the dialling
// coroutine's executor, or that executor itself with Threads::One): a reader
// coroutine takes messages off the stream and hands each to the request with
// its message ID in the table of outstanding requests; callers on other
// executors have their operations run there. Each request has its own response
// queue with room, so a caller that is slow to read never holds up the others,
// and responses that arrive for a request whose caller has finished are dropped.
//
// Every operation is an awaitable that may run on any executor; it returns an
// Error that carries a result code: the server's, or one of the library's own
// (200 for a transport failure or a malformed response). Nothing a server sends
// ends the process: a message without a message ID fails the connection.
//
// A Conn must be closed (Close or Unbind): its reader keeps it alive until then.
//
//   auto conn = co_await ldap::Conn::Dial("tcp", "127.0.0.1:389");
//   if (!conn) return conn.error();                      // code 200
//   auto bound = co_await (*conn)->Bind(dn, password);   // e.g. code 49
//   auto found = co_await (*conn)->Search(request);      // found.Result, found.Err
//   co_await (*conn)->Close();
//
// With g++ 12, pass arguments as named values, not braced temporaries such as
// StartTLS({}): the compiler destroys a braced temporary inside a co_await twice.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "ber/packet.h"
#include "ldap/client/modify_request.h"
#include "ldap/client/tls_config.h"
#include "ldap/debug.h"
#include "ldap/error.h"
#include "ldap/records.h"

namespace ldap {

class Conn;
using ConnPtr = std::shared_ptr<Conn>;

// The responses of one request, in the order read; closed when the connection ends.
class ResponseQueue;
using ResponseQueuePtr = std::shared_ptr<ResponseQueue>;

// A search returns what it gathered even when it fails: with a non-zero Search
// Result Done or a malformed response, Result holds what came before. Result is
// empty when nothing was sent (a filter that does not compile, a closed
// connection) or the connection ended before the last response.
struct ClientSearchOutcome {
  std::optional<SearchResult> Result;
  std::optional<Error> Err;
  bool Overflowed = false;  // MaxSearchBytes was passed (Err has code 11)
};

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  template <class T>
  using awaitable = boost::asio::awaitable<T>;

  using duration = std::chrono::steady_clock::duration;

  // How many threads run the executor that a connection is dialled from. With
  // One (a server's worker context, run by a single thread) the connection
  // needs no strand and its operations run in their callers' coroutines: the
  // connection must then be used from that one thread only.
  enum class Threads { Many, One };

  // Opens a TCP connection ("tcp" is the only network) to "host:port"
  // ("[v6]:port" for IPv6) on the calling coroutine's executor (see Threads).
  // Errors carry code 200. A non-zero connectTimeout bounds the connect (and,
  // for DialTLS, the handshake too).
  [[nodiscard]] static awaitable<Result<ConnPtr>> Dial(std::string network, std::string addr,
                                                       duration connectTimeout = duration::zero(),
                                                       Threads threads = Threads::Many);
  // The same over TLS; the handshake is complete when it returns.
  [[nodiscard]] static awaitable<Result<ConnPtr>> DialTLS(std::string network, std::string addr,
                                                          TLSConfig config,
                                                          duration connectTimeout = duration::zero(),
                                                          Threads threads = Threads::Many);

  // Bounds for later operations; set them before the connection is shared.
  // OperationTimeout (zero: none) bounds each Bind and Search from its request
  // to its last response: on expiry the connection is closed and the operation
  // fails with code 200, as if the server had gone away.
  // MaxSearchBytes (zero: none) bounds the encoded entries one Search holds:
  // past it the entries are released, the connection is closed and the search
  // fails with code 11 (Admin Limit Exceeded).
  void SetOperationTimeout(duration timeout) { operationTimeout_ = timeout; }
  void SetMaxSearchBytes(size_t bytes) { maxSearchBytes_ = bytes; }
  [[nodiscard]] size_t MaxSearchBytes() const { return maxSearchBytes_; }

  // Shuts down once, from any coroutine; every call returns after the socket
  // is closed. Requests still waiting get code 200. A write that the server
  // does not take is abandoned, so a server that stopped reading cannot hold
  // Close up.
  awaitable<void> Close();

  // Upgrades a plain connection (RFC 4511 section 4.14). Refused by the server:
  // an Error with its result code, and the connection stays plain.
  [[nodiscard]] awaitable<Status> StartTLS(TLSConfig config);

  // Simple bind.
  [[nodiscard]] awaitable<Status> Bind(std::string username, std::string password);
  // Sends an unbind and closes the connection, whatever happens.
  [[nodiscard]] awaitable<Status> Unbind();
  // `request` must live and stay unchanged until the search completes.
  [[nodiscard]] awaitable<ClientSearchOutcome> Search(const SearchRequest& request);
  // RFC 2696 paging. Appends a paging control to request.Controls, which keeps it
  // (with the last cookie received) after the call. The result is always set.
  [[nodiscard]] awaitable<ClientSearchOutcome> SearchWithPaging(SearchRequest& request,
                                                          uint32_t pagingSize);
  [[nodiscard]] awaitable<Status> Modify(const ModifyRequest& request);
  // RFC 4511 4.10: true for Compare True (6), false for Compare False (5);
  // any other code is an Error carrying it.
  [[nodiscard]] awaitable<Result<bool>> Compare(const CompareRequest& request);

  // 1, 2, 3, ... never reused; 0 once the connection has ended.
  [[nodiscard]] uint64_t nextMessageID();
  // Sends a request whose first child carries its ID, from any executor; the
  // responses wait in the queue until finishMessage. Fails with "ldap:
  // connection closed" once the connection is closing.
  [[nodiscard]] awaitable<Result<ResponseQueuePtr>> sendMessage(ber::PacketPtr packet);
  // No more responses are wanted for the ID; later ones are dropped.
  awaitable<void> finishMessage(uint64_t messageID);
  [[nodiscard]] bool closing() const { return closing_.load(); }
  [[nodiscard]] bool isTLS() const { return isTLS_.load(); }

  // Diagnostics of this connection on the plain logger; off unless set.
  debugging Debug;

  // Implementation only: the stream, the reader's buffer, the request table;
  // one response as the reader checked it; an operation's deadline.
  struct state;
  struct received;
  class operationWatch;
  // Starts a Conn over a socket that is already connected (held by `s`): for
  // tests and fuzzing, which bring their own peer.
  [[nodiscard]] static ConnPtr Start(std::unique_ptr<state> s);
  explicit Conn(std::unique_ptr<state> s);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

 private:

  // Runs `body` on the connection's executor and resumes the caller on its own.
  template <class T>
  [[nodiscard]] awaitable<T> onExecutor(awaitable<T> body);

  // The operations' bodies, on the connection's executor.
  [[nodiscard]] awaitable<Status> bind(std::string username, std::string password);
  [[nodiscard]] awaitable<ClientSearchOutcome> search(const SearchRequest& request);
  [[nodiscard]] awaitable<Status> modify(const ModifyRequest& request);
  [[nodiscard]] awaitable<Result<bool>> compare(const CompareRequest& request);
  [[nodiscard]] awaitable<Status> startTLS(TLSConfig config);
  [[nodiscard]] awaitable<Status> unbind();
  awaitable<void> close();
  // Reads the responses of one search into `outcome` until its done message.
  awaitable<void> readSearchResponses(ResponseQueue& queue, uint64_t id, ClientSearchOutcome& outcome);

  // The request life that every operation follows, on the executor: take an
  // ID, build the message with it, send, receive until the last response, forget.
  [[nodiscard]] Result<ResponseQueuePtr> send(uint64_t messageID, std::string message);
  [[nodiscard]] Result<ResponseQueuePtr> send(const ber::Packet& message);
  // The next response of the request; an ended one once the connection has ended.
  [[nodiscard]] awaitable<received> receive(ResponseQueue& queue);
  // The same without a wait when a response (or the end) is there already:
  // true with it in `response`.
  [[nodiscard]] bool tryReceive(ResponseQueue& queue, received& response);
  void forget(uint64_t messageID);
  // The whole life of a request with one response: sends `operation` in an
  // envelope with the next ID and returns the response, or an Error with code
  // 200 ("ldap: <what> timed out" after OperationTimeout, `lost` when the
  // connection ended first).
  [[nodiscard]] awaitable<Result<received>> exchange(ber::PacketPtr operation, std::string_view what,
                                                     std::string_view lost);
  // Closes the connection when an operation outlives OperationTimeout; its
  // destructor calls the watch off. expired() tells a caller why its queue ended.
  [[nodiscard]] operationWatch watchOperation();
  [[nodiscard]] ResponseQueuePtr responseQueue();

  void start();
  awaitable<void> reader();
  // What the reader does after handing on the whole messages it holds.
  enum class readerStep { readMore, pause, stop };
  [[nodiscard]] readerStep deliverMessages(std::string_view octets, size_t& used);
  awaitable<void> writePending();
  awaitable<void> watchdog();
  void endRequests();
  void closeStream();

  std::unique_ptr<state> s_;
  std::atomic<uint64_t> nextID_{1};
  std::atomic<bool> ended_{false};     // every request has been told the end
  std::atomic<bool> closing_{false};
  std::atomic<bool> isTLS_{false};
  bool closeStarted_ = false;  // on the executor, like what follows
  bool startTLSBusy_ = false;
  // ID of a StartTLS request in flight: the reader pauses after its response.
  uint64_t startTLSID_ = 0;
  duration operationTimeout_ = duration::zero();
  size_t maxSearchBytes_ = 0;
};

}  // namespace ldap
