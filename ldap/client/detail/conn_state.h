#pragma once
// The insides of Conn: sockets, channels and the request table. Only the
// client's own implementation files include this (Asio is heavy to compile).
#include <atomic>
#include <cstddef>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ber/element.h"
#include "ldap/client/conn.h"
#include "ldap/client/detail/operation_deadlines.h"
#include "ldap/client/detail/receive_buffer.h"
#include "net/draining_socket.h"

namespace ldap {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
inline constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

template <class... Values>
using channel = asio::experimental::concurrent_channel<void(error_code, Values...)>;

class ResponseQueue {
 public:
  explicit ResponseQueue(const asio::any_io_executor& executor)
      : responses(executor, std::numeric_limits<size_t>::max()) {}
  // Each response is one whole message, as received; an empty one marks the
  // end: close() would drop the responses still buffered.
  channel<std::string> responses;
  bool ended = false;  // the end marker was taken (touched by the owner only)
};

struct Conn::upgradeRequest {
  upgradeRequest(const asio::any_io_executor& executor, TLSConfig c)
      : config(std::move(c)), reply(executor, 1) {}
  TLSConfig config;
  channel<std::optional<Error>> reply;
};

// One entry of the processor's inbox: what to do, with only what that needs.
struct Conn::messagePacket {
  struct quit {};  // from Close
  struct request {
    uint64_t MessageID = 0;
    ResponseQueuePtr Channel;  // null: registered already, only octets left to write
    std::string Encoded;  // the message, encoded by the caller
  };
  struct startTLS {  // switch the stream (the reader is paused)
    std::shared_ptr<upgradeRequest> Upgrade;
  };
  std::variant<quit, request, startTLS> What;
};

struct Conn::state {
  explicit state(const asio::any_io_executor& executor, Conn::Threads threads = Conn::Threads::Many)
      : strand(threads == Conn::Threads::One ? executor : asio::any_io_executor(asio::make_strand(executor))),
        oneThread(threads == Conn::Threads::One),
        socket(strand),
        inbox(strand, 10),
        confirm(strand, 1),
        sendersIdle(strand, 1),
        resume(strand, 1),
        closeDone(strand, 0),
        operationTimer(strand) {}

  // The reader and the processor run here: a strand, or with Threads::One the
  // caller's executor itself.
  asio::any_io_executor strand;
  bool oneThread;
  net::DrainingSocket socket;
  std::string host;  // as dialled; the default name for certificate checks
  std::shared_ptr<asio::ssl::context> tlsContext;
  std::unique_ptr<asio::ssl::stream<tcp::socket&>> tls;  // set once the stream is TLS

  channel<messagePacket> inbox;
  channel<> confirm;    // the processor has ended
  channel<> sendersIdle;  // the last submission under way finished after closing began
  channel<> resume;     // the reader may read on after a StartTLS response
  channel<> closeDone;  // closed when Close has finished: wakes every waiting Close
  // Registered by the processor, read by the reader (both on the strand).
  std::unordered_map<uint64_t, ResponseQueuePtr> results;
  std::mutex finishedMutex;
  std::vector<uint64_t> finished;  // IDs whose callers want nothing more
  std::atomic<bool> anyFinished{false};  // finished is not empty
  std::vector<uint64_t> forgetting;  // the strand's side of finished
  bool writing = false;  // the processor waits for the socket to take a write
  // With Threads::One, whether a caller may write past the processor: it waits
  // for the inbox with nothing taken and not yet handled.
  bool processorWaiting = false;
  int inboxEntries = 0;  // submitted and not yet taken by the processor
  ResponseQueuePtr spareQueue;  // with Threads::One: see Conn::responseQueue
  receiveBuffer buffer;  // the reader's; the processor looks only while it is paused
  operationDeadlines deadlines;
  asio::steady_timer operationTimer;  // waits for the oldest deadline (on the strand)
};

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

[[nodiscard]] inline bool watchExpired(const Conn::operationWatch& watch) { return watch.expired(); }

// Socket I/O over whichever stream is current.
asio::awaitable<std::tuple<error_code, size_t>> readSome(Conn::state& s, asio::mutable_buffer into);
// Reads what a plain stream has into s.buffer, which holds no memory while it waits.
asio::awaitable<std::tuple<error_code, size_t>> receivePlain(Conn::state& s);
asio::awaitable<std::tuple<error_code, size_t>> writeAll(Conn::state& s, asio::const_buffer data);

// Makes the client context of a config (its own one unless config.Context is set).
[[nodiscard]] Result<std::shared_ptr<asio::ssl::context>> makeTLSContext(const TLSConfig& config);
// SNI and certificate checks on one stream; `host` is the name that was dialled.
[[nodiscard]] Status configureTLSStream(asio::ssl::stream<tcp::socket&>& stream,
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
