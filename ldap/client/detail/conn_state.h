#pragma once
// The insides of Conn: the stream, the reader's buffer and the table of
// outstanding requests, touched only on the connection's executor. Only the
// client's own implementation files include this (Asio is heavy to compile).
#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ber/element.h"
#include "ldap/client/conn.h"
#include "ldap/client/detail/operation_deadlines.h"
#include "ldap/client/detail/receive_buffer.h"
#include "net/stream.h"
#include "net/use_tuple.h"

namespace ldap {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using net::useTuple;

template <class... Values>
using channel = asio::experimental::channel<void(error_code, Values...)>;

// One whole message as received, checked once by the reader (framing, the
// element, its message ID): `message` views into `octets`, which stay where
// they are when the response moves. An empty message marks the end.
struct Conn::received {
  std::unique_ptr<char[]> octets;
  ber::Element message;
  [[nodiscard]] bool ended() const { return message.Encoding().empty(); }
};

class ResponseQueue {
 public:
  explicit ResponseQueue(const asio::any_io_executor& executor)
      : responses(executor, std::numeric_limits<size_t>::max()) {}
  // Unbounded: a slow caller holds up only itself. The end is a marker, as
  // close() would drop the responses still buffered.
  channel<Conn::received> responses;
  bool ended = false;  // the end marker was taken
};

struct Conn::state {
  explicit state(const asio::any_io_executor& caller, Conn::Threads threads = Conn::Threads::Many)
      : executor(threads == Conn::Threads::One ? caller : asio::any_io_executor(asio::make_strand(caller))),
        oneThread(threads == Conn::Threads::One),
        stream(executor),
        resume(executor, 1),
        writerIdle(executor, 1),
        closeDone(executor, 0),
        watchdogTimer(executor) {}

  // Where everything below is touched: a strand, or with Threads::One the
  // caller's executor itself.
  asio::any_io_executor executor;
  bool oneThread;
  net::Stream stream;
  std::string host;  // as dialled; the default name for certificate checks
  std::shared_ptr<asio::ssl::context> tlsContext;

  std::unordered_map<uint64_t, ResponseQueuePtr> results;  // the outstanding requests
  ResponseQueuePtr spareQueue;  // see Conn::responseQueue
  receiveBuffer buffer;
  scratchReceiver receiver{&buffer};

  // Requests registered and not yet written, while a write waits for the socket.
  std::string pending;
  bool writing = false;
  channel<> resume;      // the reader may read on after a StartTLS response
  channel<> writerIdle;  // the writer has finished after closing began
  channel<> closeDone;   // closed when Close has finished: wakes every waiting Close

  operationDeadlines deadlines;
  asio::steady_timer watchdogTimer;  // waits for the oldest deadline
  bool watchdogRunning = false;
};

template <class T>
Conn::awaitable<T> Conn::onExecutor(awaitable<T> body) {
  // Not a coroutine: on its own thread the body is the caller's to await.
  if (s_->oneThread) return body;
  return asio::co_spawn(s_->executor, std::move(body), asio::use_awaitable);
}

// Marks its operation finished when it goes; expired() tells a caller why its
// queue ended. Inactive (never expired) without an operation time-out.
class Conn::operationWatch {
 public:
  operationWatch() = default;
  operationWatch(operationDeadlines& deadlines, const operationDeadlines::started& started)
      : deadlines_(&deadlines), id_(started.id), deadline_(started.deadline) {}
  ~operationWatch() {
    if (deadlines_ != nullptr) deadlines_->finish(id_);
  }
  operationWatch(const operationWatch&) = delete;
  operationWatch& operator=(const operationWatch&) = delete;
  [[nodiscard]] bool expired() const { return deadlines_ != nullptr && deadlines_->expired(deadline_); }

 private:
  operationDeadlines* deadlines_ = nullptr;
  uint64_t id_ = 0;
  operationDeadlines::clock::time_point deadline_;
};

// Makes the client context of a config (its own one unless config.Context is set).
[[nodiscard]] Result<std::shared_ptr<asio::ssl::context>> makeTLSContext(const TLSConfig& config);
// Turns TLS on over the connection's stream as its client, with SNI and the
// certificate checks of `config`; `host` is the name that was dialled. The
// handshake follows.
[[nodiscard]] Status beginClientTLS(net::Stream& stream, asio::ssl::context& context,
                                    const TLSConfig& config, const std::string& host);

// The message ID in the first child, when it is an unsigned integer.
[[nodiscard]] std::optional<uint64_t> messageIDOf(const ber::Packet& message);
[[nodiscard]] std::optional<uint64_t> messageIDOf(const ber::Element& message);

// Checked access into decoded trees: null when the child is missing.
[[nodiscard]] inline const ber::Packet* childAt(const ber::Packet& p, size_t i) {
  return i < p.Children.size() ? p.Children[i].get() : nullptr;
}

[[nodiscard]] inline Error connectionClosed() {
  return Error::New(ResultNetwork, "ldap: connection closed");
}
[[nodiscard]] inline Error invalidPacket() {
  return Error::New(ResultNetwork, "Invalid packet format");
}

}  // namespace ldap
