#include "ldap/server/server.h"

#include <exception>

#include <boost/asio/error.hpp>

#include "ber/print.h"
#include "ldap/debug.h"
#include "ldap/ldap.h"
#include "ldap/server/detail/bind.h"
#include "ldap/server/detail/connection.h"
#include "ldap/server/detail/default_handler.h"
#include "ldap/server/detail/search.h"
#include "ldap/server/detail/search_encode.h"
#include "ldap/server/detail/workers.h"

namespace ldap {

Server::Server(boost::asio::io_context& io) : io_(io) {
  auto fallback = std::make_shared<defaultHandler>();
  bindFns_.Set("", fallback);
  searchFns_.Set("", fallback);
  closeFns_.Set("", fallback);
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

void Server::SetStats(bool enable) {
  stats_ = enable ? std::make_unique<StatsCounters>() : nullptr;
}

Stats Server::GetStats() const {
  if (!stats_) return Stats{};
  std::lock_guard lock(stats_->statsMutex);
  return stats_->counters;
}

void Server::countConns(int64_t delta) {
  if (!stats_) return;
  std::lock_guard lock(stats_->statsMutex);
  stats_->counters.Conns += delta;
}

void Server::countBinds(int64_t delta) {
  if (!stats_) return;
  std::lock_guard lock(stats_->statsMutex);
  stats_->counters.Binds += delta;
}

void Server::countUnbinds(int64_t delta) {
  if (!stats_) return;
  std::lock_guard lock(stats_->statsMutex);
  stats_->counters.Unbinds += delta;
}

void Server::countSearches(int64_t delta) {
  if (!stats_) return;
  std::lock_guard lock(stats_->statsMutex);
  stats_->counters.Searches += delta;
}

boost::asio::awaitable<void> Server::ServeConnection(std::shared_ptr<Transport> transport) {
  countConns(1);
  Connection conn(std::move(transport));
  try {
    co_await handleConnection(conn);
  } catch (const std::exception& e) {
    Logf("handleConnection fault: {}", e.what());
  }
  // Every close handler hears of every ending connection, whatever was bound.
  for (const auto& closer : closeFns_.Handlers()) {
    try {
      co_await closer->Close(conn);
    } catch (const std::exception&) {
      // A close handler's failure is ignored like its error.
    }
  }
  conn.Close();
}

namespace {

// Reads the next message, waiting for readability first while nothing of it has
// arrived, so an idle connection holds no read buffer.
boost::asio::awaitable<base::Expected<ber::PacketPtr, ber::ReadError>> readMessage(
    Transport& transport, ber::PacketBuffer& buffer) {
  for (bool first = true;; first = false) {
    auto packet = buffer.TakePacket();
    if (!packet || *packet) co_return packet;
    if (first) {
      buffer.ShrinkIfIdle();
      boost::system::error_code ec = co_await transport.WaitReadable();
      if (ec) co_return base::unexpected(ber::ReadError{ber::ReadErrorKind::Io, ec.message()});
    }
    auto [ec, n] = co_await transport.ReadSome(buffer.PrepareRead());
    if (ec) {
      bool end = ec == boost::asio::error::eof;
      co_return base::unexpected(ber::ReadError{
          end ? ber::ReadErrorKind::EndOfStream : ber::ReadErrorKind::Io, ec.message()});
    }
    buffer.CommitRead(n);
  }
}

}  // namespace

// Kept small: its frame lives as long as the connection, so the handling of one
// message (and all its temporaries) is a coroutine of its own.
boost::asio::awaitable<void> Server::handleConnection(Connection& conn) {
  ber::PacketBuffer buffer(MaxMessageSize);
  std::string boundDN;
  for (;;) {
    auto read = co_await readMessage(conn.transport(), buffer);
    if (!read) {
      if (!read.error().IsEndOfStream())
        Logf("handleConnection ber.ReadPacket ERROR: {}", read.error().Message);
      co_return;
    }
    ber::PacketPtr packet = std::move(*read);
    if (!co_await handleMessage(*packet, boundDN, conn)) co_return;
  }
}

boost::asio::awaitable<bool> Server::handleMessage(const ber::Packet& packet, std::string& boundDN,
                                                   Connection& conn) {
  if (packet.Children.size() < 2) {
    LogPlain("len(packet.Children) < 2");
    co_return false;
  }
  const ber::Packet& idElement = *packet.Children[0];
  const uint64_t* messageID = ber::AsUint(idElement);
  if (messageID == nullptr || idElement.Tag != ber::TagInteger) {
    LogPlain("message ID is not an INTEGER");
    co_return false;
  }
  const ber::Packet& req = *packet.Children[1];
  if (req.ClassType != ber::ClassApplication) {
    LogPlain("req.ClassType != ber.ClassApplication");
    co_return false;
  }
  if (packet.Children.size() > 2) {
    ber::PrintPacket(*packet.Children[2]);
    LogPlain("TODO Parse Controls");
  }

  switch (req.Tag) {
    case ApplicationBindRequest: {
      countBinds(1);
      BindHandling bind = co_await handleBindRequest(req, bindFns_, conn);
      if (bind.ResultCode == LDAPResultSuccess && !bind.Malformed) boundDN = bind.BindDN;
      auto sent = co_await sendPacket(conn, *encodeBindResponse(*messageID, bind.ResultCode));
      if (!sent) {
        Logf("sendPacket error {}", sent.error().Text());
        co_return false;
      }
      co_return !bind.Malformed;
    }
    case ApplicationUnbindRequest:
      countUnbinds(1);
      co_return false;
    case ApplicationSearchRequest: {
      countSearches(1);
      auto result =
          co_await handleSearchRequest(req, *messageID, boundDN, searchFns_, conn, EnforceLDAP);
      uint8_t code = result ? *result : result.error().ResultCode();
      if (!result) Logf("handleSearchRequest error {}", result.error().Text());
      auto sent = co_await sendPacket(conn, *encodeSearchDone(*messageID, code));
      if (!sent) {
        Logf("sendPacket error {}", sent.error().Text());
        co_return false;
      }
      co_return result.has_value();
    }
    case ApplicationAbandonRequest:
      LogPlain("Abandoning request!");
      co_return false;
    case ApplicationExtendedRequest: {
      auto reply = encodeLDAPResponse(*messageID, ApplicationExtendedResponse,
                                      LDAPResultProtocolError, "Unsupported extended request");
      auto sent = co_await sendPacket(conn, *reply);
      if (!sent) Logf("sendPacket error {}", sent.error().Text());
      co_return false;
    }
    default:
      Logf("Unhandled operation: {} [{}]", ApplicationMap(req.Tag), req.Tag);
      co_return false;
  }
}

}  // namespace ldap
