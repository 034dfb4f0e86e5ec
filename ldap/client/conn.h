#pragma once
// One client connection to an LDAP server, shared by any number of coroutines.
//
// A reader coroutine takes messages off the socket; a processor coroutine owns
// the table of outstanding requests, writes requests and hands every response
// to the request with its message ID. Each request has its own response queue
// with room, so a caller that is slow to read never holds up the others, and
// responses that arrive for a request whose caller has finished are dropped.
//
// Every operation is an awaitable that may run on any executor; it returns an
// Error that carries a result code: the server's, or one of the library's own
// (200 for a transport failure or a malformed response). Nothing a server sends
// ends the process: a message without a message ID fails the connection.
//
// A Conn must be closed (Close or Unbind): its coroutines keep it alive until then.
//
// With g++ 12, pass arguments as named values, not braced temporaries such as
// StartTLS({}): the compiler destroys a braced temporary inside a co_await twice.
#include <atomic>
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
struct SearchOutcome {
  std::optional<SearchResult> Result;
  std::optional<Error> Err;
};

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  template <class T>
  using awaitable = boost::asio::awaitable<T>;

  // Opens a TCP connection ("tcp" is the only network) to "host:port"
  // ("[v6]:port" for IPv6) and starts the connection's coroutines on a strand of
  // the calling coroutine's executor. Errors carry code 200.
  [[nodiscard]] static awaitable<Result<ConnPtr>> Dial(std::string network, std::string addr);
  // The same over TLS; the handshake is complete when it returns.
  [[nodiscard]] static awaitable<Result<ConnPtr>> DialTLS(std::string network, std::string addr,
                                                          TLSConfig config);

  // Shuts down once, from any coroutine; every call returns after the processor
  // has ended and the socket is closed. Requests still waiting get code 200.
  awaitable<void> Close();

  // Upgrades a plain connection (RFC 4511 section 4.14). Refused by the server:
  // an Error with its result code, and the connection stays plain.
  [[nodiscard]] awaitable<Status> StartTLS(TLSConfig config);

  // Simple bind.
  [[nodiscard]] awaitable<Status> Bind(std::string username, std::string password);
  // Sends an unbind and closes the connection, whatever happens.
  [[nodiscard]] awaitable<Status> Unbind();
  // `request` must live and stay unchanged until the search completes.
  [[nodiscard]] awaitable<SearchOutcome> Search(const SearchRequest& request);
  // RFC 2696 paging. Appends a paging control to request.Controls, which keeps it
  // (with the last cookie received) after the call. The result is always set.
  [[nodiscard]] awaitable<SearchOutcome> SearchWithPaging(SearchRequest& request,
                                                          uint32_t pagingSize);
  [[nodiscard]] awaitable<Status> Modify(const ModifyRequest& request);

  // The request life that every operation follows: take an ID, build the message
  // with it, sendMessage, read responses until the last one, finishMessage.
  // 1, 2, 3, ... never reused; 0 once the connection has ended.
  [[nodiscard]] uint64_t nextMessageID();
  // The message's first child must carry its ID. Fails with "ldap: connection
  // closed" once the connection is closing.
  [[nodiscard]] awaitable<Result<ResponseQueuePtr>> sendMessage(ber::PacketPtr packet);
  // The next response of the request, or null when the connection has ended.
  [[nodiscard]] awaitable<ber::PacketPtr> receiveMessage(ResponseQueue& queue);
  // No more responses are wanted for the ID; later ones are dropped.
  awaitable<void> finishMessage(uint64_t messageID);
  [[nodiscard]] bool closing() const { return closing_.load(); }
  [[nodiscard]] bool isTLS() const { return isTLS_.load(); }

  // Diagnostics of this connection on the plain logger; off unless set.
  debugging Debug;

  struct state;  // sockets, channels, the request table (implementation only)
  // Starts a Conn over a socket that is already connected (held by `s`): for
  // tests and fuzzing, which bring their own peer.
  [[nodiscard]] static ConnPtr Start(std::unique_ptr<state> s);
  explicit Conn(std::unique_ptr<state> s);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

 private:
  struct messagePacket;
  struct upgradeRequest;
  void start();
  awaitable<void> reader();
  awaitable<void> processMessages();
  awaitable<void> writeRequests(std::string& pending);
  [[nodiscard]] awaitable<bool> sendProcessMessage(messagePacket message);
  awaitable<void> closeStream();
  awaitable<void> upgradeStream(std::shared_ptr<upgradeRequest> request);

  std::unique_ptr<state> s_;
  std::atomic<uint64_t> nextID_{1};
  std::atomic<bool> processorEnded_{false};
  std::atomic<bool> closing_{false};
  std::atomic<bool> closeStarted_{false};
  std::atomic<bool> isTLS_{false};
  std::atomic<int> wgSender_{0};
  // ID of a StartTLS request in flight: the reader pauses after its response.
  std::atomic<uint64_t> startTLSID_{0};
  std::atomic<bool> startTLSBusy_{false};
};

}  // namespace ldap
