// Opening and shutting down.
#include <chrono>

#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "ldap/client/detail/conn_state.h"
#include "net/address.h"

namespace ldap {

namespace {

using namespace asio::experimental::awaitable_operators;

// What is still being written when Close begins (an unbind just before it)
// gets a short while, not forever.
constexpr auto closingWriteTime = std::chrono::milliseconds(100);

// Gives every dial failure one shape under ResultNetwork, such as "dial tcp host:389: unknown
// network".
Error dialError(std::string_view network, std::string_view addr, std::string_view what) {
  return Error::Wrap(ResultNetwork,
                     Error::Plain(fmt::format("dial {} {}: {}", network, addr, what)));
}

// Resolves and connects, and leaves the host name in the state for the TLS step. Needs "host:port"
// in addr; the first step that fails ends it with a dial error.
asio::awaitable<Status> connectTCP(Conn::state& s, const std::string& network,
                                   const std::string& addr, tcp::resolver& resolver) {
  if (network != "tcp") co_return unexpected(dialError(network, addr, "unknown network"));
  auto parts = net::SplitHostPort(addr);
  if (!parts) co_return unexpected(dialError(network, addr, parts.error()));
  auto [resolveError, endpoints] = co_await resolver.async_resolve(parts->Host, parts->Port, useTuple);
  if (resolveError) co_return unexpected(dialError(network, addr, resolveError.message()));
  // Tries the resolved endpoints in turn until one accepts; if all refuse, the error is that of
  // the last one tried.
  auto [connectError, endpoint] = co_await asio::async_connect(s.stream.Socket(), endpoints, useTuple);
  if (connectError) co_return unexpected(dialError(network, addr, connectError.message()));
  error_code ignored;
  s.stream.Socket().set_option(tcp::no_delay(true), ignored);  // requests are whole messages
  // The name without its port, set before handshakeTLS passes it to beginClientTLS.
  s.host = parts->Host;
  co_return Ok{};
}

asio::awaitable<Status> handshakeTLS(Conn::state& s, const std::string& network,
                                     const std::string& addr, const TLSConfig& config) {
  auto context = makeTLSContext(config);
  if (!context) co_return unexpected(context.error());
  // Stored in the state rather than in this frame, since the stream goes on using TLS after the
  // coroutine has ended.
  s.tlsContext = *context;
  if (auto begun = beginClientTLS(s.stream, *s.tlsContext, config, s.host); !begun)
    co_return unexpected(begun.error());
  if (error_code ec = co_await s.stream.Handshake(); ec)
    co_return unexpected(dialError(network, addr, ec.message()));
  co_return Ok{};
}

asio::awaitable<Status> dialSteps(Conn::state& s, const std::string& network, const std::string& addr,
                                  const TLSConfig* tls, tcp::resolver& resolver) {
  // A null tls means a plain connection. The handshake runs only over a socket that has connected,
  // so a TCP error is returned as it is.
  Status done = co_await connectTCP(s, network, addr, resolver);
  if (done && tls != nullptr) done = co_await handshakeTLS(s, network, addr, *tls);
  co_return done;
}

// The deadline joined with steps that only end when what they wait on goes:
// once the time has run out it takes that away.
template <class Expire>
asio::awaitable<void> expireAfter(asio::any_io_executor executor, Conn::duration timeout, Expire expire) {
  asio::steady_timer timer(executor, timeout);
  auto [ec] = co_await timer.async_wait(useTuple);
  // A cancelled wait reports an error, so expire is skipped when the other side finished first.
  if (!ec) expire();
}

// On the connection's executor, like the deadline, so closing the socket from
// there never races the connect or the handshake.
asio::awaitable<Status> dial(Conn::state& s, std::string network, std::string addr,
                             const TLSConfig* tls, Conn::duration timeout) {
  // Declared ahead of the steps and the deadline because both hold references to it.
  tcp::resolver resolver(s.executor);
  // A zero or negative timeout means no deadline at all.
  if (timeout <= Conn::duration::zero()) co_return co_await dialSteps(s, network, addr, tls, resolver);
  auto giveUp = [&s, &resolver] {
    resolver.cancel();
    s.stream.Close();
  };
  auto steps = dialSteps(s, network, addr, tls, resolver);
  auto deadline = expireAfter(s.executor, timeout, giveUp);
  // The operator cancels the loser and waits for it to end, so nothing still uses s or resolver
  // afterwards.
  auto done = co_await (std::move(steps) || std::move(deadline));
  // Index 0 means the steps ended first, whether connected or with their own error. Otherwise the
  // deadline won, and a timeout of 2 s reads "timed out after 2000 ms".
  if (done.index() == 0) co_return std::get<0>(std::move(done));
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  co_return unexpected(dialError(network, addr, fmt::format("timed out after {} ms", ms)));
}

asio::awaitable<Result<ConnPtr>> dialOn(std::unique_ptr<Conn::state> s, std::string network,
                                        std::string addr, const TLSConfig* tls,
                                        Conn::duration timeout) {
  // This frame owns s while dial works on a reference to it. A failure destroys the state together
  // with its socket; a success hands it on to Start.
  auto connected = co_await asio::co_spawn(
      s->executor, dial(*s, std::move(network), std::move(addr), tls, timeout), asio::use_awaitable);
  if (!connected) co_return unexpected(connected.error());
  co_return Conn::Start(std::move(s));
}

}  // namespace

Conn::Conn(std::unique_ptr<state> s) : s_(std::move(s)) {}
Conn::~Conn() = default;

asio::awaitable<Result<ConnPtr>> Conn::Dial(std::string network, std::string addr,
                                            duration connectTimeout, Threads threads) {
  auto s = std::make_unique<state>(co_await asio::this_coro::executor, threads);
  co_return co_await dialOn(std::move(s), std::move(network), std::move(addr), nullptr, connectTimeout);
}

asio::awaitable<Result<ConnPtr>> Conn::DialTLS(std::string network, std::string addr,
                                               TLSConfig config, duration connectTimeout,
                                               Threads threads) {
  auto s = std::make_unique<state>(co_await asio::this_coro::executor, threads);
  // config lives in this frame, so the call is awaited here to keep the pointer valid through the
  // handshake.
  co_return co_await dialOn(std::move(s), std::move(network), std::move(addr), &config, connectTimeout);
}

ConnPtr Conn::Start(std::unique_ptr<state> s) {
  s->stream.Socket().CountWhatReadsLeave();
  // Read before s is moved into the connection.
  const bool tls = s->stream.Secure();
  // Must be owned by a shared_ptr, because close calls shared_from_this.
  auto conn = std::make_shared<Conn>(std::move(s));
  conn->isTLS_ = tls;
  // Comes last, since the reader may begin on another thread as soon as it is spawned.
  conn->start();
  return conn;
}

void Conn::start() { asio::co_spawn(s_->executor, reader(), asio::detached); }

// Returns 0 once the connection has ended. Otherwise fetch_add hands out the old value and steps
// the counter at once, so concurrent callers never share an ID.
uint64_t Conn::nextMessageID() {
  if (ended_.load()) return 0;
  return nextID_.fetch_add(1);
}

asio::awaitable<void> Conn::Close() { return onExecutor(close()); }

// The order matters: let the current write finish, end the waiting requests, close the socket,
// then release other callers of Close.
asio::awaitable<void> Conn::close() {
  // Keeps the connection alive across the waits below, even if the caller drops its last pointer.
  auto self = shared_from_this();
  state& s = *s_;
  if (closeStarted_) {
    (void)co_await s.closeDone.async_receive(useTuple);  // fails once Close has finished
    co_return;
  }
  // Set before the first suspension, so a second Close arriving during the wait takes the branch
  // above instead of shutting down again.
  closeStarted_ = true;
  closing_ = true;
  Debug.Printf("Sending quit message and waiting for confirmation");
  if (s.writing) {
    // A server that does not take the write must not hold Close up.
    auto cancelWrite = [&s] { s.stream.Cancel(); };
    auto written = s.writerIdle.async_receive(useTuple);
    // Whichever ends first cancels the other: an idle writer lets Close go on at once, a stuck one
    // is cancelled after 100 ms.
    auto deadline = expireAfter(s.executor, closingWriteTime, cancelWrite);
    (void)co_await (std::move(written) || std::move(deadline));
  }
  Debug.Printf("Shutting down - quit message received");
  endRequests();
  Debug.Printf("Closing network connection");
  closeStream();
  s.resume.close();
  // Closed last, so waiting callers return only after the socket is gone; a later Close finds the
  // channel closed and returns too.
  s.closeDone.close();
}

// Puts an empty received in the queue of each outstanding request in place of an answer, so that
// its coroutine does not wait forever. From then on nextMessageID gives out no more IDs.
void Conn::endRequests() {
  for (auto& [id, queue] : s_->results) {
    Debug.Printf("Closing channel for MessageID {}", id);
    (void)queue->responses.try_send(error_code{}, received{});
  }
  s_->results.clear();
  ended_ = true;
}

// Works on the bare socket, so no TLS closing message is sent.
void Conn::closeStream() {
  s_->watchdogTimer.cancel();
  error_code ec;
  s_->stream.Socket().shutdown(tcp::socket::shutdown_both, ec);
  // Overwrites the shutdown's error code, so only a failed close is logged; shutdown commonly
  // fails when the peer has already gone.
  s_->stream.Socket().close(ec);
  if (ec) Logf("{}", ec.message());
}

}  // namespace ldap
