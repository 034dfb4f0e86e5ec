// Opening, the request life on the caller's side, and shutting down.
#include <array>
#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include "ldap/client/detail/conn_state.h"
#include "ldap/client/detail/describe.h"
#include "ldap/client/detail/requests.h"
#include "net/address.h"

namespace ldap {

namespace {

Error dialError(std::string_view network, std::string_view addr, std::string_view what) {
  return Error::Wrap(ResultNetwork,
                     Error::Plain(fmt::format("dial {} {}: {}", network, addr, what)));
}

asio::awaitable<Status> connectTCP(Conn::state& s, const std::string& network,
                                   const std::string& addr, tcp::resolver& resolver) {
  if (network != "tcp") co_return unexpected(dialError(network, addr, "unknown network"));
  auto parts = net::SplitHostPort(addr);
  if (!parts) co_return unexpected(dialError(network, addr, parts.error()));
  auto [resolveError, endpoints] = co_await resolver.async_resolve(parts->Host, parts->Port, useTuple);
  if (resolveError) co_return unexpected(dialError(network, addr, resolveError.message()));
  auto [connectError, endpoint] = co_await asio::async_connect(s.socket, endpoints, useTuple);
  if (connectError) co_return unexpected(dialError(network, addr, connectError.message()));
  error_code ignored;
  s.socket.set_option(tcp::no_delay(true), ignored);  // requests are whole messages
  s.host = parts->Host;
  co_return Ok{};
}

asio::awaitable<Status> handshakeTLS(Conn::state& s, const std::string& network,
                                     const std::string& addr, const TLSConfig& config) {
  auto context = makeTLSContext(config);
  if (!context) co_return unexpected(context.error());
  s.tlsContext = *context;
  s.tls = std::make_unique<asio::ssl::stream<tcp::socket&>>(s.socket, *s.tlsContext);
  auto configured = configureTLSStream(*s.tls, config, s.host);
  if (!configured) co_return unexpected(configured.error());
  auto [handshakeError] = co_await s.tls->async_handshake(asio::ssl::stream_base::client, useTuple);
  if (handshakeError) co_return unexpected(dialError(network, addr, handshakeError.message()));
  co_return Ok{};
}

// What the time-out's handler may touch; cleared when the dial has finished.
struct dialDeadline {
  tcp::socket* socket = nullptr;
  tcp::resolver* resolver = nullptr;
  bool expired = false;
};

// Runs on the connection's strand, like the time-out's handler, so closing the
// socket from there never races the connect or the handshake.
asio::awaitable<Status> dial(Conn::state& s, std::string network, std::string addr,
                             const TLSConfig* tls, Conn::duration timeout) {
  tcp::resolver resolver(s.strand);
  asio::steady_timer timer(s.strand);
  auto deadline = std::make_shared<dialDeadline>(dialDeadline{&s.socket, &resolver, false});
  if (timeout > Conn::duration::zero()) {
    timer.expires_after(timeout);
    timer.async_wait([deadline](error_code ec) {
      if (ec || deadline->socket == nullptr) return;
      deadline->expired = true;
      deadline->resolver->cancel();
      error_code ignored;
      deadline->socket->close(ignored);
    });
  }
  Status done = co_await connectTCP(s, network, addr, resolver);
  if (done && tls != nullptr) done = co_await handshakeTLS(s, network, addr, *tls);
  deadline->socket = nullptr;
  deadline->resolver = nullptr;
  timer.cancel();
  if (!done && deadline->expired) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
    co_return unexpected(dialError(network, addr, fmt::format("timed out after {} ms", ms)));
  }
  co_return done;
}

}  // namespace

Conn::Conn(std::unique_ptr<state> s) : s_(std::move(s)) {}
Conn::~Conn() = default;

asio::awaitable<Result<ConnPtr>> Conn::Dial(std::string network, std::string addr,
                                            duration connectTimeout, Threads threads) {
  auto s = std::make_unique<state>(co_await asio::this_coro::executor, threads);
  auto connected = co_await asio::co_spawn(
      s->strand, dial(*s, std::move(network), std::move(addr), nullptr, connectTimeout),
      asio::use_awaitable);
  if (!connected) co_return unexpected(connected.error());
  co_return Start(std::move(s));
}

asio::awaitable<Result<ConnPtr>> Conn::DialTLS(std::string network, std::string addr,
                                               TLSConfig config, duration connectTimeout,
                                               Threads threads) {
  auto s = std::make_unique<state>(co_await asio::this_coro::executor, threads);
  auto connected = co_await asio::co_spawn(
      s->strand, dial(*s, std::move(network), std::move(addr), &config, connectTimeout),
      asio::use_awaitable);
  if (!connected) co_return unexpected(connected.error());
  co_return Start(std::move(s));
}

ConnPtr Conn::Start(std::unique_ptr<state> s) {
  s->socket.CountWhatReadsLeave();
  bool tls = s->tls != nullptr;
  auto conn = std::make_shared<Conn>(std::move(s));
  conn->isTLS_ = tls;
  conn->start();
  return conn;
}

void Conn::start() {
  asio::co_spawn(s_->strand, reader(), asio::detached);
  asio::co_spawn(s_->strand, processMessages(), asio::detached);
}

uint64_t Conn::nextMessageID() {
  if (processorEnded_.load()) return 0;
  return nextID_.fetch_add(1);
}

std::optional<uint64_t> messageIDOf(const ber::Packet& message) {
  const ber::Packet* id = childAt(message, 0);
  if (id == nullptr) return std::nullopt;
  const uint64_t* value = ber::AsUint(*id);
  if (value == nullptr) return std::nullopt;
  return *value;
}

std::optional<uint64_t> messageIDOf(const ber::Element& message) {
  std::array<ber::Element, 1> first;
  if (message.Children(first) == 0) return std::nullopt;
  return first[0].Uint();
}

asio::awaitable<bool> Conn::sendProcessMessage(messagePacket message) {
  // Registered before the closing signal is tested: Close waits for every
  // submission under way, so nothing lands in the inbox after its quit entry.
  ++wgSender_;
  bool sent = false;
  if (!closing_.load()) {
    if (s_->oneThread) ++s_->inboxEntries;
    sent = s_->inbox.try_send(error_code{}, std::move(message));
    if (!sent) {
      auto [ec] = co_await s_->inbox.async_send(error_code{}, std::move(message), useTuple);
      sent = !ec;
    }
    if (!sent && s_->oneThread) --s_->inboxEntries;
  }
  // The last one out while closing tells Close; seq_cst on both counters means
  // that either this sees closing_ or Close sees the count at 0.
  if (--wgSender_ == 0 && closing_.load()) (void)s_->sendersIdle.try_send(error_code{});
  co_return sent;
}

asio::awaitable<Result<ResponseQueuePtr>> Conn::sendMessage(ber::PacketPtr packet) {
  if (closing_.load()) co_return unexpected(connectionClosed());
  auto id = messageIDOf(*packet);
  if (!id) co_return unexpected(Error::New(ResultNetwork, "ldap: request without a message ID"));
  co_return co_await sendEncoded(*id, packet->Bytes());
}

bool Conn::sendDirectly(uint64_t messageID, const ResponseQueuePtr& queue, std::string& message) {
  state& s = *s_;
  // Only on the one thread that also runs the reader and the processor, and
  // only when the processor holds nothing that was submitted before.
  if (!s.oneThread || s.tls || closing_.load() || !s.processorWaiting || s.inboxEntries != 0)
    return false;
  Debug.Printf("Sending message {}", messageID);
  registerRequest(messageID, queue);
  error_code ec;
  if (!s.socket.non_blocking()) s.socket.non_blocking(true, ec);
  const size_t written = ec ? 0 : s.socket.write_some(asio::buffer(message), ec);
  if (!ec && written == message.size()) return true;
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
    // As for the processor's writes: the request stays registered and its
    // caller waits for the connection to end.
    Debug.Printf("Error Sending Message: {}", ec.message());
    return true;
  }
  // The socket took only part: the processor writes the rest, in order.
  message.erase(0, written);
  ++s.inboxEntries;
  messagePacket rest{messagePacket::request{messageID, nullptr, std::move(message)}};
  if (!s.inbox.try_send(error_code{}, std::move(rest))) --s.inboxEntries;
  return true;
}

ResponseQueuePtr Conn::responseQueue() {
  state& s = *s_;
  if (!s.oneThread) return std::make_shared<ResponseQueue>(s.strand);
  // On the thread that also runs the reader and the processor, so the request
  // table may be tidied here: a finished request's entry lets go of its queue.
  forgetFinished();
  if (s.spareQueue && s.spareQueue.use_count() == 1) {
    // Whatever its last request left unread is no one's any more.
    while (s.spareQueue->responses.try_receive([](error_code, std::string) {})) {
    }
    s.spareQueue->ended = false;
    return s.spareQueue;
  }
  s.spareQueue = std::make_shared<ResponseQueue>(s.strand);
  return s.spareQueue;
}

asio::awaitable<Result<ResponseQueuePtr>> Conn::sendEncoded(uint64_t messageID, std::string message) {
  if (closing_.load()) co_return unexpected(connectionClosed());
  auto queue = responseQueue();
  if (sendDirectly(messageID, queue, message)) co_return queue;
  messagePacket request{messagePacket::request{messageID, queue, std::move(message)}};
  if (!co_await sendProcessMessage(std::move(request))) co_return unexpected(connectionClosed());
  co_return queue;
}

bool Conn::tryReceiveOctets(ResponseQueue& queue, std::string& message) {
  message.clear();
  if (queue.ended) return true;
  if (!queue.responses.try_receive([&message](error_code, std::string m) { message = std::move(m); }))
    return false;
  if (message.empty()) queue.ended = true;
  return true;
}

asio::awaitable<std::string> Conn::receiveOctets(ResponseQueue& queue) {
  std::string message;
  if (tryReceiveOctets(queue, message)) co_return message;
  auto [ec, m] = co_await queue.responses.async_receive(useTuple);
  if (!ec) message = std::move(m);
  if (message.empty()) queue.ended = true;
  co_return message;
}

asio::awaitable<ber::PacketPtr> Conn::receiveMessage(ResponseQueue& queue) {
  std::string message = co_await receiveOctets(queue);
  if (message.empty()) co_return nullptr;
  auto packet = ber::DecodePacket(message);
  if (!packet) {
    // Checked as an element already; only the tree's size bound can refuse it.
    Debug.Printf("reader: {}", packet.error().Message);
    queue.ended = true;
    co_await Close();
    co_return nullptr;
  }
  co_return *packet;
}

asio::awaitable<Result<ber::PacketPtr>> Conn::exchange(ber::PacketPtr operation, std::string_view what,
                                                       std::string_view lost) {
  uint64_t id = nextMessageID();
  auto packet = newRequestEnvelope(id);
  packet->AppendChild(std::move(operation));
  debugRequest(Debug, *packet);
  auto queue = co_await sendMessage(packet);
  if (!queue) co_return unexpected(queue.error());
  auto watch = watchOperation();
  ber::PacketPtr response = co_await receiveMessage(**queue);
  co_await finishMessage(id);
  if (!response) {
    if (watchExpired(watch))
      co_return unexpected(Error::New(ResultNetwork, fmt::format("ldap: {} timed out", what)));
    co_return unexpected(Error::New(ResultNetwork, std::string(lost)));
  }
  if (auto described = debugResponse(Debug, *response); !described) co_return unexpected(described.error());
  co_return response;
}

asio::awaitable<void> Conn::finishMessage(uint64_t messageID) {
  if (closing_.load()) co_return;  // the processor's ending forgets every request
  // Noted for the processor instead of sent through the inbox: it forgets the
  // request before it handles its next entry (a late response included), and
  // the caller saves a trip through the event loop on every operation.
  std::lock_guard lock(s_->finishedMutex);
  s_->finished.push_back(messageID);
  s_->anyFinished.store(true, std::memory_order_release);
}

asio::awaitable<void> Conn::Close() {
  auto self = shared_from_this();
  if (closeStarted_.exchange(true)) {
    (void)co_await s_->closeDone.async_receive(useTuple);  // fails once Close has finished
    co_return;
  }
  closing_ = true;
  // A processor stuck writing to a server that does not read would never see
  // the quit entry: give up its write.
  asio::dispatch(s_->strand, [self] {
    error_code ignored;
    if (self->s_->writing) self->s_->socket.cancel(ignored);
  });
  if (wgSender_.load() > 0) (void)co_await s_->sendersIdle.async_receive(useTuple);
  Debug.Printf("Sending quit message and waiting for confirmation");
  messagePacket quit{messagePacket::quit{}};
  (void)co_await s_->inbox.async_send(error_code{}, std::move(quit), useTuple);
  (void)co_await s_->confirm.async_receive(useTuple);
  s_->inbox.close();
  Debug.Printf("Closing network connection");
  co_await asio::co_spawn(s_->strand, closeStream(), asio::use_awaitable);
  s_->resume.close();
  s_->closeDone.close();
}

Conn::operationWatch Conn::watchOperation() {
  if (operationTimeout_ <= duration::zero()) return operationWatch();
  const operationDeadlines::started started = s_->deadlines.start(operationTimeout_);
  if (started.arm) armOperationTimer(*started.arm);
  return operationWatch(s_->deadlines, started);
}

void Conn::armOperationTimer(std::chrono::steady_clock::time_point at) {
  asio::dispatch(s_->strand, [weak = weak_from_this(), at] {
    auto c = weak.lock();
    if (!c || c->closing_.load()) return;
    c->s_->operationTimer.expires_at(at);
    c->s_->operationTimer.async_wait([weak](error_code ec) {
      if (ec) return;
      auto conn = weak.lock();
      if (!conn) return;
      const operationDeadlines::next next = conn->s_->deadlines.fired(std::chrono::steady_clock::now());
      if (next.armAt) conn->armOperationTimer(*next.armAt);
      if (next.expire) asio::co_spawn(conn->s_->strand, conn->Close(), asio::detached);
    });
  });
}

asio::awaitable<void> Conn::closeStream() {
  s_->operationTimer.cancel();
  error_code ec;
  s_->socket.shutdown(tcp::socket::shutdown_both, ec);
  s_->socket.close(ec);
  if (ec) Logf("{}", ec.message());
  co_return;
}

asio::awaitable<std::tuple<error_code, size_t>> readSome(Conn::state& s, asio::mutable_buffer into) {
  if (s.tls) co_return co_await s.tls->async_read_some(into, useTuple);
  co_return co_await s.socket.async_read_some(into, useTuple);
}

#ifdef VEYRUN_DRAINING_READ
// Not a coroutine: a frame fewer to allocate for every read.
asio::awaitable<std::tuple<error_code, size_t>> receivePlain(Conn::state& s) {
  return s.socket.AsyncReceive(scratchReceiver{&s.buffer}, useTuple);
}
#else
// Waits for octets before it takes the thread's scratch space, which must not
// be held across a wait.
asio::awaitable<std::tuple<error_code, size_t>> receivePlain(Conn::state& s) {
  for (;;) {
    auto [waitError] = co_await s.socket.async_wait(tcp::socket::wait_read, useTuple);
    if (waitError) co_return std::tuple{waitError, size_t{0}};
    error_code ec;
    if (!s.socket.non_blocking()) s.socket.non_blocking(true, ec);
    std::span<char> scratch = scratchSpace();
    const size_t n = ec ? 0 : s.socket.read_some(asio::buffer(scratch.data(), scratch.size()), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    if (!ec) s.buffer.append(std::string_view(scratch.data(), n));
    co_return std::tuple{ec, n};
  }
}
#endif

asio::awaitable<std::tuple<error_code, size_t>> writeAll(Conn::state& s, asio::const_buffer data) {
  if (s.tls) co_return co_await asio::async_write(*s.tls, data, useTuple);
  // Most requests fit the socket's send buffer: a direct non-blocking write then
  // saves a trip through the event loop. Whatever is left goes asynchronously.
  error_code ec;
  if (!s.socket.non_blocking()) s.socket.non_blocking(true, ec);
  size_t written = ec ? 0 : s.socket.write_some(data, ec);
  if (!ec && written == data.size()) co_return std::tuple{ec, written};
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return std::tuple{ec, written};
  auto [restError, rest] = co_await asio::async_write(s.socket, data + written, useTuple);
  co_return std::tuple{restError, written + rest};
}

}  // namespace ldap
