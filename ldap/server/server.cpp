#include "ldap/server/server.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <optional>

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>

#include "ber/print.h"
#include "ldap/debug.h"
#include "ldap/ldap.h"
#include "ldap/server/detail/bind.h"
#include "ldap/server/detail/compare.h"
#include "ldap/server/detail/connection.h"
#include "ldap/server/detail/default_handler.h"
#include "ldap/server/detail/extended.h"
#include "ldap/server/detail/request_budget.h"
#include "ldap/server/detail/request_controls.h"
#include "ldap/server/detail/result_encode.h"
#include "ldap/server/detail/watchdog.h"
#include "ldap/server/detail/workers.h"

namespace ldap {

Server::Server(boost::asio::io_context& io) : io_(io) {
  auto fallback = std::make_shared<defaultHandler>();
  bindFns_.Set("", fallback);
  searchFns_.Set("", fallback);
  closeFns_.Set("", fallback);
  compareFns_.Set("", fallback);
}

// The workers go first: their connections refer to the handler tables.
Server::~Server() { workers_.reset(); }

void Server::ServeOnWorkers(unsigned threads) {
  if (!workers_) workers_ = std::make_unique<WorkerPool>(threads);
}

std::unique_ptr<Server> NewServer(boost::asio::io_context& io) {
  return std::make_unique<Server>(io);
}

void Server::BindFunc(std::string baseDN, std::shared_ptr<Binder> bindFn) {
  bindFns_.Set(std::move(baseDN), std::move(bindFn));
}

void Server::SearchFunc(std::string baseDN, std::shared_ptr<Searcher> searchFn) {
  searchFns_.Set(std::move(baseDN), std::move(searchFn));
}

void Server::CloseFunc(std::string baseDN, std::shared_ptr<Closer> closeFn) {
  closeFns_.Set(std::move(baseDN), std::move(closeFn));
}

void Server::CompareFunc(std::string baseDN, std::shared_ptr<Comparer> compareFn) {
  compareFns_.Set(std::move(baseDN), std::move(compareFn));
}

void Server::CountInto(std::shared_ptr<veyrun::stats::Map> map) {
  counts_ = std::move(map);
  auto counter = [this](std::string_view key) {
    return counts_ ? counts_->CounterFor(key) : veyrun::stats::Counter{};
  };
  conns_ = counter("Conns");
  binds_ = counter("Binds");
  unbinds_ = counter("Unbinds");
  searches_ = counter("Searches");
}

void Server::TimeInto(std::shared_ptr<const veyrun::stats::Histogram> binds,
                      std::shared_ptr<const veyrun::stats::Histogram> searches) {
  bindTimes_ = std::move(binds);
  searchTimes_ = std::move(searches);
}

boost::asio::awaitable<void> Server::ServeConnection(std::shared_ptr<Transport> transport) {
  countConns(1);
  auto slot = live_.Add(transport);
  Connection conn(transport);
  Watchdog watchdog(co_await boost::asio::this_coro::executor, std::move(transport));
  try {
    // Only TLS has a handshake to time; a timer armed for every plain connection
    // would hold a wait per idle connection until it ran out.
    if (conn.transport().Secure())
      watchdog.ExpireAfter(Limits.HandshakeTimeout, Watchdog::Reason::Handshake);
    if (boost::system::error_code ec = co_await conn.transport().Handshake(); ec) {
      if (watchdog.Expired() == Watchdog::Reason::Handshake)
        Logf("TLS handshake with {} not complete within {} ms", conn.RemoteAddress(),
             Limits.HandshakeTimeout.count());
      else if (ec != boost::asio::error::eof)
        Logf("TLS handshake with {} failed: {}", conn.RemoteAddress(), ec.message());
    } else {
      co_await handleConnection(conn, watchdog, *slot);
    }
  } catch (const std::exception& e) {
    Logf("handleConnection fault: {}", e.what());
  }
  watchdog.Disarm();
  // Every close handler hears of every ending connection, whatever was bound.
  for (const auto& closer : closeFns_.Handlers()) {
    try {
      co_await closer->Close(conn);
    } catch (const std::exception&) {
      // A close handler's failure is ignored like its error.
    }
  }
  conn.Close();
  live_.Remove(slot);
  // Batches of closes and large messages leave freed memory that would stay mapped.
  if (MemoryFreed) MemoryFreed();
}

namespace {

// What a connection holds while it waits for its next message: most requests
// fit, larger ones are read on into the message buffer.
constexpr size_t waitReadSize = 128;

ber::ReadError readError(const boost::system::error_code& ec) {
  bool end = ec == boost::asio::error::eof;
  return ber::ReadError{end ? ber::ReadErrorKind::EndOfStream : ber::ReadErrorKind::Io,
                        ec.message()};
}

using WaitBuffer = std::array<uint8_t, waitReadSize>;

// Reads the next message. While nothing of it has arrived the wait reads into
// `head`, so an idle connection holds no message buffer; a message that arrives
// whole and alone is read in place there (the view lives until the next call).
// The watchdog gives the wait `idle` and a message begun `whole` to arrive.
boost::asio::awaitable<base::Expected<ber::Element, ber::ReadError>> readMessage(
    Transport& transport, ber::PacketBuffer& buffer, WaitBuffer& head, Watchdog& watchdog,
    std::chrono::milliseconds idle, std::chrono::milliseconds whole) {
  bool begun = false;
  for (bool first = true;; first = false) {
    auto message = buffer.TakeElement();
    if (!message) co_return base::unexpected(std::move(message.error()));
    if (*message) co_return **message;
    if (first && buffer.Empty()) {
      watchdog.ExpireAfter(idle, Watchdog::Reason::Idle);
      buffer.ShrinkIfIdle();
      auto [ec, n] = co_await transport.WaitAndRead(head);
      if (ec) co_return base::unexpected(readError(ec));
      auto arrived = buffer.TakeElementFrom(std::span<const uint8_t>(head.data(), n));
      if (!arrived) co_return base::unexpected(std::move(arrived.error()));
      if (*arrived) co_return **arrived;
      continue;
    }
    if (!begun) {
      // Most messages arrive in one read; only one still incomplete is timed.
      watchdog.ExpireAfter(whole, Watchdog::Reason::Message);
      begun = true;
    }
    auto [ec, n] = co_await transport.ReadSome(buffer.PrepareRead());
    if (ec) co_return base::unexpected(readError(ec));
    buffer.CommitRead(n);
  }
}

// The response tag of an operation that is answered, or nullopt.
std::optional<uint8_t> responseTag(uint8_t requestTag) {
  switch (requestTag) {
    case ApplicationBindRequest:
    case ApplicationModifyRequest:
    case ApplicationAddRequest:
    case ApplicationDelRequest:
    case ApplicationModifyDNRequest:
    case ApplicationCompareRequest:
      return static_cast<uint8_t>(requestTag + 1);
    case ApplicationSearchRequest:
      return ApplicationSearchResultDone;
    case ApplicationExtendedRequest:
      return ApplicationExtendedResponse;
    default:
      return std::nullopt;
  }
}

// RFC 4511 4.1.1: MessageID ::= INTEGER (0 .. maxInt), and 0 is never a
// request's; FF is -1, not 255.
std::optional<uint64_t> envelopeMessageID(const ber::Element& element) {
  if (!element.Is(ber::ClassUniversal | ber::TypePrimitive | ber::TagInteger)) return std::nullopt;
  const std::optional<int64_t> id = element.Int();
  if (!id || *id <= 0 || *id > 0x7FFFFFFF) return std::nullopt;
  return static_cast<uint64_t>(*id);
}

// Messages from this size on leave enough freed memory to be worth handing back.
constexpr size_t largeMessage = 64 * 1024;

}  // namespace

// Kept small: its frame lives as long as the connection, so the handling of one
// message (and all its temporaries) is a coroutine of its own.
boost::asio::awaitable<void> Server::handleConnection(Connection& conn, Watchdog& watchdog,
                                                      LiveConnections::Slot& slot) {
  // Until a bind with a DN succeeds, a peer may send only small messages: decoding
  // costs memory in proportion to a message's size.
  const size_t anonymousMax = std::min(MaxMessageSize, Limits.MaxMessageSizeBeforeBind);
  ber::PacketBuffer buffer(anonymousMax);
  WaitBuffer head;
  BoundSession session;
  for (;;) {
    auto read = co_await readMessage(conn.transport(), buffer, head, watchdog,
                                     session.DN.empty() ? Limits.IdleTimeout : Limits.BoundIdleTimeout,
                                     Limits.MessageTimeout);
    if (!read) {
      // Idle connections closed by a stop are no fault of theirs.
      if (!live_.Stopping()) {
        if (watchdog.Expired() == Watchdog::Reason::Message)
          Logf("message from {} not complete within {} ms", conn.RemoteAddress(),
               Limits.MessageTimeout.count());
        else if (watchdog.Expired() == Watchdog::Reason::None && !read.error().IsEndOfStream())
          Logf("handleConnection ber.ReadPacket ERROR: {}", read.error().Message);
      }
      co_return;
    }
    watchdog.Disarm();  // handling is timed by the handlers themselves
    // A view into the buffer or head, valid until the next read: the request is read in place.
    const ber::Element message = *read;
    const bool large = message.Content().size() >= largeMessage;
    if (!live_.BeginOperation(slot)) co_return;
    if (!session.DN.empty()) confirmSession(session, conn);
    const bool goOn = co_await handleMessage(message, session, !buffer.Empty(), conn, watchdog);
    const bool stopping = !live_.EndOperation(slot);
    if (large) {
      buffer.ShrinkIfIdle();
      if (MemoryFreed) MemoryFreed();
    }
    if (!goOn || stopping) co_return;
    buffer.SetMaxSize(session.DN.empty() ? anonymousMax : MaxMessageSize);
  }
}

void Server::confirmSession(BoundSession& session, Connection& conn) const {
  if (!sessions_) return;
  const uint64_t generation = sessions_->Generation();
  if (generation == session.Generation) return;
  if (sessions_->StillBound(session.DN, session.Credentials, conn))
    session.Generation = generation;
  else
    session = BoundSession{};
}

boost::asio::awaitable<bool> Server::handleMessage(ber::Element message, BoundSession& session,
                                                   bool moreBuffered, Connection& conn,
                                                   Watchdog& watchdog) {
  if (!message.Is(ber::ClassUniversal | ber::TypeConstructed | ber::TagSequence)) {
    LogPlain("message is not a SEQUENCE");
    co_return false;
  }
  std::array<ber::Element, 3> parts;
  const size_t count = message.Children(parts);
  if (count < 2) {
    LogPlain("len(packet.Children) < 2");
    co_return false;
  }
  const std::optional<uint64_t> messageID = envelopeMessageID(parts[0]);
  if (!messageID) {
    LogPlain("message ID is not an INTEGER in 1..2147483647");
    co_return false;
  }
  const ber::Element req = parts[1];
  if (req.ClassType() != ber::ClassApplication) {
    LogPlain("req.ClassType != ber.ClassApplication");
    co_return false;
  }
  const uint64_t id = *messageID;
  RequestBudget budget(message.Encoding().size());
  RequestControls controls;
  if (count > 2) {
    if (Debug) {
      if (auto tree = ber::DecodePacket(parts[2].Encoding())) ber::PrintPacket(**tree);
    }
    auto parsed = parseRequestControls(parts[2], req.Tag(), budget);
    if (!parsed) {
      if (budget.Exceeded()) {
        LogPlain(requestOverBudget);
      } else {
        Logf("Malformed controls: {}", parsed.error().Text());
      }
      co_return false;
    }
    controls = std::move(*parsed);
  }
  // RFC 4511 4.1.11: a critical control that is not honoured fails the operation.
  std::optional<uint8_t> answer = responseTag(req.Tag());
  if (!controls.UnknownCritical.empty() && answer) {
    if (req.Tag() == ApplicationBindRequest) session = BoundSession{};
    co_return co_await sendReply(
        conn, encodeResult(id, *answer, LDAPResultUnavailableCriticalExtension, "", ""));
  }

  switch (req.Tag()) {
    case ApplicationBindRequest: {
      countBinds(1);
      const auto started = std::chrono::steady_clock::now();
      // Before the bind: a change during it is checked at the next operation.
      const uint64_t generation = sessions_ ? sessions_->Generation() : 0;
      const BindGuards guards{.RequireTLS = RequireTLS, .Throttle = Throttle.get()};
      BindHandling bind = co_await handleBindRequest(req, bindFns_, conn, guards);
      // RFC 4511 4.2.1: a failed bind leaves the connection anonymous.
      bool bound = bind.ResultCode == LDAPResultSuccess && !bind.Malformed;
      session = bound ? BoundSession{std::move(bind.BindDN), bind.Credentials, generation} : BoundSession{};
      bool sent = co_await sendReply(
          conn, encodeResult(id, ApplicationBindResponse, bind.ResultCode, "", ""));
      if (bindTimes_) bindTimes_->Observe(std::chrono::steady_clock::now() - started);
      co_return sent && !bind.Malformed;
    }
    case ApplicationUnbindRequest:
      countUnbinds(1);
      co_return false;
    case ApplicationSearchRequest: {
      countSearches(1);
      const auto started = std::chrono::steady_clock::now();
      // One clock read for both the time limit and the latency.
      const bool kept = co_await serveSearch(req, id, session.DN, controls, budget, conn, started);
      if (searchTimes_) searchTimes_->Observe(std::chrono::steady_clock::now() - started);
      co_return kept;
    }
    case ApplicationCompareRequest: {
      CompareHandling compare = co_await handleCompareRequest(req, session.DN, compareFns_, conn);
      std::string reply = encodeResult(id, ApplicationCompareResponse, compare.ResultCode, "", "");
      if (compare.Disconnect) reply += noticeOfDisconnection();
      bool sent = co_await sendReply(conn, reply);
      co_return sent && !compare.Malformed && !compare.Disconnect;
    }
    case ApplicationAbandonRequest:
      // Requests are answered one at a time, so there is never one to abandon.
      co_return true;
    case ApplicationExtendedRequest: {
      if (isStartTLS(req)) co_return co_await startTLS(id, session.DN, moreBuffered, conn, watchdog);
      ExtendedHandling extended = handleExtendedRequest(req, id, session.DN);
      bool sent = co_await sendReply(conn, extended.Reply);
      co_return sent && !extended.Malformed;
    }
    case ApplicationModifyRequest:
    case ApplicationAddRequest:
    case ApplicationDelRequest:
    case ApplicationModifyDNRequest:
      // The directory is read-only; each request tag's response is the next tag.
      co_return co_await sendReply(conn,
                                   encodeResult(id, *answer, LDAPResultUnwillingToPerform, "", ""));
    default:
      Logf("Unhandled operation: {} [{}]", ApplicationMap(req.Tag()), req.Tag());
      co_return false;
  }
}

}  // namespace ldap
