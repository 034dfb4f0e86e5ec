// Measuring the upstream servers and choosing the best one.
#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "logging/logging.h"
#include "service/proxy/ldap_handler_state.h"
#include "service/statistics/service_maps.h"
#include "net/use_tuple.h"

namespace veyrun {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// A connect alone does not show that a server serves: the kernel of a hung one
// still accepts. An anonymous bind must be answered (with any result code).
asio::awaitable<ldap::Status> answersBind(ldap::Conn& conn, ldap::Conn::duration timeout) {
  conn.SetOperationTimeout(timeout);
  auto bound = co_await conn.Bind("", "");
  if (!bound && bound.error().ResultCode() == ldap::ResultNetwork) co_return ldap::unexpected(bound.error());
  co_return ldap::Ok{};
}

// The measurement's bind is always bounded, or one hung server would freeze the
// monitor: by ConnectTimeout, else by OperationTimeout, else by the ping limit.
std::chrono::seconds measurementBindTimeout(const configBackend& backend) {
  if (backend.ConnectTimeout.count() > 0) return backend.ConnectTimeout;
  if (backend.OperationTimeout.count() > 0) return backend.OperationTimeout;
  return std::chrono::duration_cast<std::chrono::seconds>(ldapHandler::pingLimit);
}

}  // namespace

const ldapBackend* chooseBestServer(const std::vector<ldapBackend>& servers) {
  std::chrono::nanoseconds best = ldapHandler::pingLimit;
  const ldapBackend* chosen = nullptr;
  for (const auto& server : servers) {
    if (server.Status == backendUp && server.Ping < best) {
      chosen = &server;
      best = server.Ping;
    }
  }
  return chosen;
}

ldap::Result<ldapBackend> ldapHandler::getBestServer(const std::vector<ldapBackend>& tried) const {
  std::lock_guard guard(lock);
  std::vector<ldapBackend> untried;
  for (const auto& s : servers)
    if (std::none_of(tried.begin(), tried.end(), [&s](const ldapBackend& t) {
          return t.Scheme == s.Scheme && t.Hostname == s.Hostname && t.Port == s.Port;
        }))
      untried.push_back(s);
  const ldapBackend* chosen = chooseBestServer(untried);
  if (chosen == nullptr) return ldap::unexpected(ldap::Error::Plain("No healthy servers found"));
  log.Debug("Best server: {}", describeBackend(*chosen));
  return *chosen;
}

std::vector<ldapBackend> ldapHandler::Servers() const {
  std::lock_guard guard(lock);
  return servers;
}

bool ldapHandler::Healthy() const {
  std::lock_guard guard(lock);
  return std::any_of(servers.begin(), servers.end(),
                     [](const ldapBackend& s) { return s.Status == backendUp; });
}

asio::awaitable<ldap::Status> ldapHandler::ping() {
  bool anyUp = false;
  // Host and port never change after construction; only Status and Ping need the lock.
  for (size_t i = 0; i < servers.size(); ++i) {
    const ldapBackend& server = servers[i];
    auto started = std::chrono::steady_clock::now();
    auto opened = co_await dial(server);
    auto took = std::max<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started,
                                                   std::chrono::nanoseconds(1));
    ldap::Status answered = ldap::Ok{};
    if (opened)
      answered = co_await answersBind(
          **opened, std::chrono::duration_cast<ldap::Conn::duration>(measurementBindTimeout(cfg.Backend)));
    else
      answered = ldap::unexpected(opened.error());
    int64_t was = backendDown;
    {
      std::lock_guard guard(lock);
      was = servers[i].Status;
      servers[i].Ping = answered ? took : std::chrono::nanoseconds(0);
      servers[i].Status = answered ? backendUp : backendDown;
    }
    // Logged when the status changes: a server down for days measured every
    // few seconds would otherwise fill the log.
    if (answered) {
      anyUp = true;
      if (was == backendDown && measured_) log.Notice("Server {}:{} is up", server.Hostname, server.Port);
    } else if (was == backendUp || !measured_) {
      log.Error("Server {}:{} ping failed: {}", server.Hostname, server.Port, answered.error().Text());
    } else {
      log.Debug("Server {}:{} ping failed: {}", server.Hostname, server.Port, answered.error().Text());
    }
    if (opened) co_await (*opened)->Close();
  }
  std::vector<ldapBackend> snapshot = Servers();
  if (log.Enabled(Level::DEBUG)) {
    std::string list;
    for (const auto& s : snapshot) list += (list.empty() ? "" : ", ") + describeBackend(s);
    log.Debug("Server health: [{}]", list);
  }
  stats_backend().SetString("servers", serversJSON(snapshot));
  measured_ = true;
  if (!anyUp) co_return ldap::unexpected(ldap::Error::Plain("No healthy servers"));
  co_return ldap::Ok{};
}

void ldapHandler::markDown(const ldapBackend& server, const ldap::Error& why) {
  bool changed = false;
  std::vector<ldapBackend> snapshot;
  {
    std::lock_guard guard(lock);
    for (auto& s : servers) {
      if (s.Scheme != server.Scheme || s.Hostname != server.Hostname || s.Port != server.Port) continue;
      changed = s.Status == backendUp;
      s.Status = backendDown;
      s.Ping = std::chrono::nanoseconds(0);
    }
    snapshot = servers;
  }
  if (!changed) return;
  log.Error("Server {}:{} marked down: {}", server.Hostname, server.Port, why.Text());
  stats_backend().SetString("servers", serversJSON(snapshot));
}

void ldapHandler::monitorServers() {
  // The first measurement happens before serving starts, on a context of its own.
  asio::io_context once;
  ldap::Status first = ldap::unexpected(ldap::Error::Plain("No healthy servers"));
  asio::co_spawn(once, ping(), [&first](std::exception_ptr ep, ldap::Status st) {
    if (!ep) first = std::move(st);
  });
  once.run();
  if (!first) {
    s_->stopped = true;
    fatal_(first.error().Text());
    return;
  }
  // The monitor holds the handler from its spawning on: a handler released
  // before the coroutine first ran would otherwise be gone when it does.
  asio::co_spawn(s_->mainContext, monitor(shared_from_this()), asio::detached);
}

asio::awaitable<void> ldapHandler::monitor([[maybe_unused]] std::shared_ptr<ldapHandler> self) {
  asio::steady_timer timer(s_->mainContext);
  bool allUp = true;
  bool anyUp = true;
  while (!s_->stopped) {
    // A server that is down is looked at again soon: it may be back in seconds.
    timer.expires_after(allUp ? pingInterval : retryInterval);
    auto woken = co_await (timer.async_wait(net::useTuple) ||
                           s_->doPing.async_receive(net::useTuple));
    if (s_->stopped) break;
    if (woken.index() == 1) {
      if (std::get<0>(std::get<1>(woken))) break;  // the hand-off was closed
      log.Notice("doPing requested due to server failure");
    } else {
      log.Debug("doPing after timeout");
    }
    // Past the start no upstream state ends the process: clients are answered
    // 52 until a server is back.
    auto measured = co_await ping();
    if (!measured && anyUp)
      log.Error("No upstream server is up: binds, searches and compares are answered 52 until one is");
    else if (measured && !anyUp)
      log.Notice("An upstream server is up again");
    anyUp = measured.has_value();
    const std::vector<ldapBackend> now = Servers();
    allUp = std::all_of(now.begin(), now.end(), [](const ldapBackend& s) { return s.Status == backendUp; });
  }
}

void ldapHandler::StopMonitor() {
  s_->stopped = true;
  s_->doPing.close();
}

}  // namespace veyrun
