#include "service/proxy/ldap_handler.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "ldap/casefold.h"
#include "ldap/filter/filter.h"
#include "ldap/ldap.h"
#include "logging/logging.h"
#include "service/proxy/ldap_handler_state.h"
#include "service/statistics/service_maps.h"
#include "stats/stats.h"

namespace veyrun {

namespace {

namespace asio = boost::asio;

void fatalExit(const std::string& text) { log.Fatalf("{}", text); }

// Calls `found` with each attribute name a filter tests, in the order found.
template <class Found>
void forEachFilterAttribute(const ldap::filter::Node& node, const Found& found) {
  std::visit(
      [&found](const auto& f) {
        using T = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<T, ldap::filter::And> || std::is_same_v<T, ldap::filter::Or>) {
          for (const auto& operand : f.Operands) forEachFilterAttribute(operand, found);
        } else if constexpr (std::is_same_v<T, ldap::filter::Not>) {
          forEachFilterAttribute(f.Operand(), found);
        } else if constexpr (!std::is_same_v<T, ldap::filter::Extensible>) {  // refused before a handler sees it
          if (!f.Attribute.empty()) found(f.Attribute);
        }
      },
      node);
}

bool containsFold(const std::vector<std::string>& names, std::string_view name) {
  return std::any_of(names.begin(), names.end(),
                     [name](const std::string& n) { return ldap::EqualFold(n, name); });
}

std::string describeRequest(const ldap::SearchRequest& r) {
  return fmt::format(
      "SearchRequest{{BaseDN:{:?}, Scope:{}, DerefAliases:{}, SizeLimit:{}, TimeLimit:{}, "
      "TypesOnly:{}, Filter:{:?}, Attributes:[{}], Controls:{}}}",
      r.BaseDN, r.Scope, r.DerefAliases, r.SizeLimit, r.TimeLimit, r.TypesOnly, ldap::FilterText(r),
      fmt::join(r.Attributes, " "), r.Controls.size());
}

// Resolved once: counted on every forwarded operation.
struct proxyCounters {
  stats::Counter bindReqs = stats_frontend().CounterFor("bind_reqs");
  stats::Counter bindSessionErrors = stats_frontend().CounterFor("bind_ldapSession_errors");
  stats::Counter bindErrors = stats_frontend().CounterFor("bind_errors");
  stats::Counter bindSuccesses = stats_frontend().CounterFor("bind_successes");
  stats::Counter searchReqs = stats_frontend().CounterFor("search_reqs");
  stats::Counter searchSessionErrors = stats_frontend().CounterFor("search_ldapSession_errors");
  stats::Counter searchErrors = stats_frontend().CounterFor("search_errors");
  stats::Counter searchSuccesses = stats_frontend().CounterFor("search_successes");
  stats::Counter compareReqs = stats_frontend().CounterFor("compare_reqs");
  stats::Counter compareSessionErrors = stats_frontend().CounterFor("compare_ldapSession_errors");
  stats::Counter compareErrors = stats_frontend().CounterFor("compare_errors");
  stats::Counter compareSuccesses = stats_frontend().CounterFor("compare_successes");
  stats::Counter frontendCloses = stats_frontend().CounterFor("closes");
  stats::Counter backendCloses = stats_backend().CounterFor("closes");
};

const proxyCounters& counters() {
  static const proxyCounters c;
  return c;
}

ldap::SearchOutcome failedSearch(uint64_t code, ldap::Error err, bool disconnect = false) {
  ldap::SearchOutcome out;
  out.Result.ResultCode = code;
  out.Err = std::move(err);
  out.Disconnect = disconnect;
  return out;
}

// The client library's own codes (200 and up) are not defined on the wire: an
// upstream that failed is unavailable, anything else of the library's an
// operations error.
uint64_t wireCode(uint64_t code) {
  if (code == ldap::ResultNetwork) return ldap::LDAPResultUnavailable;
  if (code >= ldap::ResultNetwork) return ldap::LDAPResultOperationsError;
  return code;
}

// The session of a bound client stands for its bind: one that ended cannot be
// replaced by a fresh, anonymous one behind the client's back.
const ldap::Error& sessionLost() {
  static const ldap::Error lost =
      ldap::Error::New(ldap::LDAPResultUnavailable, "upstream session of a bound client ended");
  return lost;
}

}  // namespace

std::vector<std::string> upstreamAttributes(std::vector<std::string> requested, const ldap::SearchFilter& filter) {
  if (requested.empty() || std::find(requested.begin(), requested.end(), "*") != requested.end())
    return requested;
  // Built in the client's own list: a search costs no second one.
  const auto noAttributes = std::remove(requested.begin(), requested.end(), "1.1");
  const auto removed = static_cast<size_t>(requested.end() - noAttributes);
  requested.erase(noAttributes, requested.end());
  forEachFilterAttribute(filter.Root(), [&requested](std::string_view name) {
    if (!containsFold(requested, name)) requested.emplace_back(name);
  });
  // Only "1.1" and a filter without names: keep asking for no attributes.
  if (requested.empty()) requested.assign(removed, "1.1");
  return requested;
}

void markOperational(ldap::Entry& entry, const std::vector<std::string>& requested,
                     const std::vector<std::string>& sentUpstream) {
  // Asked for "+", the upstream sent the named attributes, those the filter
  // tests, and its operational ones: whatever is neither of the first two.
  auto named = [&](const ldap::EntryAttributePtr& a) {
    return !a || containsFold(requested, a->Name) || containsFold(sentUpstream, a->Name);
  };
  auto& attributes = entry.Attributes;
  const auto operational = std::stable_partition(attributes.begin(), attributes.end(), named);
  entry.Operational = static_cast<size_t>(attributes.end() - operational);
}

ldapHandler::ldapHandler(const config& c, asio::io_context& mainContext, fatalFunc fatal)
    : cfg(c), fatal_(fatal ? std::move(fatal) : fatalFunc(fatalExit)),
      s_(std::make_unique<state>(mainContext)) {
  s_->tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  boost::system::error_code ec;
  if (!cfg.Backend.Insecure) s_->tls->set_default_verify_paths(ec);
  if (ec) log.Warning("Cannot load the system's trusted CAs: {}", ec.message());
}

ldapHandler::~ldapHandler() = default;

std::shared_ptr<ldapHandler> ldapHandler::newLdapHandler(const config& cfg,
                                                         asio::io_context& mainContext,
                                                         fatalFunc fatal) {
  auto handler = std::make_shared<ldapHandler>(cfg, mainContext, std::move(fatal));
  for (const auto& url : cfg.Backend.Servers) {
    auto parsed = parseURL(url);
    if (!parsed) {
      handler->fatal_(parsed.error().Text());
      return nullptr;
    }
    handler->servers.push_back(std::move(*parsed));
  }
  if (handler->servers.empty()) {
    handler->fatal_("No LDAP servers configured in [Backend] Servers");
    return nullptr;
  }
  handler->monitorServers();
  if (handler->s_->stopped) return nullptr;
  return handler;
}

asio::awaitable<ldap::Result<ldap::ConnPtr>> ldapHandler::dial(const ldapBackend& server,
                                                         ldap::Conn::Threads threads) {
  const std::string address = backendAddress(server);
  const auto timeout = std::chrono::duration_cast<ldap::Conn::duration>(cfg.Backend.ConnectTimeout);
  if (server.Scheme == "ldaps") {
    ldap::TLSConfig tls;
    tls.InsecureSkipVerify = cfg.Backend.Insecure;
    tls.Context = s_->tls;
    co_return co_await ldap::Conn::DialTLS("tcp", address, tls, timeout, threads);
  }
  co_return co_await ldap::Conn::Dial("tcp", address, timeout, threads);
}

void ldapHandler::offerPing() { (void)s_->doPing.try_send(boost::system::error_code{}, true); }

ldap::ConnPtr ldapHandler::currentSession(ldap::ServerConn& conn) const {
  std::lock_guard guard(lock);
  auto it = sessions.find(connID(conn));
  if (it == sessions.end() || it->second.ldap->closing()) return nullptr;
  return it->second.ldap;
}

asio::awaitable<ldap::Result<ldap::ConnPtr>> ldapHandler::getSession(ldap::ServerConn& conn) {
  ldap::ConnPtr dead;
  {
    std::lock_guard guard(lock);
    auto it = sessions.find(connID(conn));
    if (it != sessions.end()) {
      if (!it->second.ldap->closing()) co_return it->second.ldap;
      // The upstream went away: a new session to a healthy server, not an error.
      dead = std::move(it->second.ldap);
      sessions.erase(it);
    }
  }
  if (dead) co_await dead->Close();

  // A server that cannot be dialled is down until a measurement finds it up
  // again; meanwhile the next best one serves this client.
  std::vector<ldapBackend> tried;
  std::optional<ldap::Error> failure;
  ldap::ConnPtr upstream;
  while (!upstream) {
    auto best = getBestServer(tried);
    if (!best) co_return ldap::unexpected(failure ? *failure : best.error());
    auto opened = co_await dial(*best, ldap::Conn::Threads::One);
    if (opened) {
      upstream = std::move(*opened);
    } else {
      markDown(*best, opened.error());
      offerPing();
      failure = opened.error();
      tried.push_back(std::move(*best));
    }
  }
  upstream->SetOperationTimeout(
      std::chrono::duration_cast<ldap::Conn::duration>(cfg.Backend.OperationTimeout));
  upstream->SetMaxSearchBytes(static_cast<size_t>(std::min<uint64_t>(cfg.Backend.MaxSearchBytes, SIZE_MAX)));
  ldapSession session{&conn, upstream};
  {
    std::lock_guard guard(lock);
    sessions[connID(conn)] = std::move(session);
  }
  co_return upstream;
}

asio::awaitable<void> ldapHandler::dropSession(ldap::ServerConn& conn) {
  ldap::ConnPtr upstream;
  {
    std::lock_guard guard(lock);
    auto it = sessions.find(connID(conn));
    if (it == sessions.end()) co_return;
    upstream = std::move(it->second.ldap);
    sessions.erase(it);
  }
  co_await upstream->Close();
}

asio::awaitable<ldap::BindOutcome> ldapHandler::Bind(std::string bindDN, std::string bindSimplePw,
                                                     ldap::ServerConn& conn) {
  const proxyCounters& count = counters();
  // Only for the debug log: formatting the address costs on every bind.
  const std::string remote = log.Enabled(Level::DEBUG) ? conn.RemoteAddress() : std::string();
  log.Debug("Bind request as {} from {}", bindDN, remote);
  count.bindReqs.Add(1);
  ldap::Result<ldap::ConnPtr> session = currentSession(conn);
  if (!*session) session = co_await getSession(conn);
  if (!session) {
    count.bindSessionErrors.Add(1);
    log.Debug("Bind unavailable as {} from {} == {}", bindDN, remote, session.error().Text());
    co_return ldap::BindOutcome{ldap::LDAPResultUnavailable, session.error()};
  }
  auto bound = co_await (*session)->Bind(bindDN, bindSimplePw);
  if (!bound) {
    count.bindErrors.Add(1);
    if (bound.error().ResultCode() == ldap::ResultNetwork) {
      // No answer from the upstream is not a wrong password.
      log.Debug("Bind upstream failure as {} from {} == {}", bindDN, remote, bound.error().Text());
      offerPing();
      co_await dropSession(conn);
      co_return ldap::BindOutcome{ldap::LDAPResultUnavailable, std::nullopt};
    }
    // A name without a password is refused as unauthenticated, not as a wrong password.
    if (bound.error().ResultCode() == ldap::LDAPResultUnwillingToPerform) {
      log.Debug("Bind unwilling as {} from {}", bindDN, remote);
      co_return ldap::BindOutcome{ldap::LDAPResultUnwillingToPerform, std::nullopt};
    }
    log.Debug("Bind invalid creds as {} from {}", bindDN, remote);
    co_return ldap::BindOutcome{ldap::LDAPResultInvalidCredentials, std::nullopt};
  }
  count.bindSuccesses.Add(1);
  log.Debug("Bind success as {} from {}", bindDN, remote);
  co_return ldap::BindOutcome{ldap::LDAPResultSuccess, std::nullopt};
}

asio::awaitable<ldap::SearchOutcome> ldapHandler::Search(std::string boundDN,
                                                         ldap::SearchRequest searchReq,
                                                         ldap::ServerConn& conn) {
  const proxyCounters& count = counters();
  if (log.Enabled(Level::DEBUG))
    log.Debug("Search request as {} from {} for {}", boundDN, conn.RemoteAddress(), ldap::FilterText(searchReq));
  count.searchReqs.Add(1);
  ldap::Result<ldap::ConnPtr> session = currentSession(conn);
  if (!*session && !boundDN.empty()) {
    count.searchSessionErrors.Add(1);
    co_await dropSession(conn);
    co_return failedSearch(ldap::LDAPResultUnavailable, sessionLost(), true);
  }
  if (!*session) session = co_await getSession(conn);
  if (!session) {
    count.searchSessionErrors.Add(1);
    co_return failedSearch(ldap::LDAPResultUnavailable, session.error());
  }

  // The client's request is ours: it goes upstream without a copy, but for
  // its attribute list when it asks for "+".
  const auto& asked = searchReq.Attributes;
  const bool plus = std::find(asked.begin(), asked.end(), "+") != asked.end();
  const std::vector<std::string> requested = plus ? asked : std::vector<std::string>{};
  ldap::SearchRequest upstreamReq = std::move(searchReq);
  if (!upstreamReq.CompiledFilter) {
    // Compiled once, for the attribute names and for the upstream request.
    if (auto filter = ldap::ParseFilter(upstreamReq.Filter); filter)
      upstreamReq.CompiledFilter = std::make_shared<const ldap::SearchFilter>(std::move(*filter));
  }
  if (upstreamReq.CompiledFilter)
    upstreamReq.Attributes = upstreamAttributes(std::move(upstreamReq.Attributes), *upstreamReq.CompiledFilter);
  if (log.Enabled(Level::DEBUG))
    log.Debug("Search req to backend: {}", describeRequest(upstreamReq));

  ldap::SearchOutcome out;
  auto found = co_await (*session)->Search(upstreamReq);
  if (found.Result) {
    if (plus)
      for (const auto& e : found.Result->Entries)
        if (e) markOperational(*e, requested, upstreamReq.Attributes);
    out.Result.Entries.assign(std::make_move_iterator(found.Result->Entries.begin()),
                              std::make_move_iterator(found.Result->Entries.end()));
    out.Result.Referrals = std::move(found.Result->Referrals);
    out.Result.Controls = std::move(found.Result->Controls);
  }
  if (found.Err) {
    log.Debug("Search Err: {}", found.Err->Text());
    count.searchErrors.Add(1);
    const uint8_t code = found.Err->ResultCode();
    if (code == ldap::LDAPResultSizeLimitExceeded) {
      // What the upstream sent before its limit goes on, ended with its code.
      out.Result.ResultCode = code;
      co_return out;
    }
    if (code == ldap::ResultNetwork) offerPing();
    // Both end the upstream connection.
    const bool ended = code == ldap::ResultNetwork || found.Overflowed;
    if (ended) co_await dropSession(conn);
    co_return failedSearch(wireCode(code), *found.Err, ended && !boundDN.empty());
  }
  count.searchSuccesses.Add(1);
  if (log.Enabled(Level::DEBUG))
    log.Debug("AP: Search OK: {} -> num of entries = {}", ldap::FilterText(upstreamReq),
              out.Result.Entries.size());
  co_return out;
}

asio::awaitable<ldap::CompareOutcome> ldapHandler::Compare(std::string boundDN, ldap::CompareRequest req,
                                                           ldap::ServerConn& conn) {
  const proxyCounters& count = counters();
  if (log.Enabled(Level::DEBUG))
    log.Debug("Compare request as {} from {} for {} {}", boundDN, conn.RemoteAddress(), req.DN, req.Attribute);
  count.compareReqs.Add(1);
  ldap::Result<ldap::ConnPtr> session = currentSession(conn);
  if (!*session && !boundDN.empty()) {
    count.compareSessionErrors.Add(1);
    co_await dropSession(conn);
    co_return ldap::CompareOutcome{ldap::LDAPResultUnavailable, sessionLost(), true};
  }
  if (!*session) session = co_await getSession(conn);
  if (!session) {
    count.compareSessionErrors.Add(1);
    co_return ldap::CompareOutcome{ldap::LDAPResultUnavailable, session.error()};
  }
  auto compared = co_await (*session)->Compare(req);
  if (compared) {
    count.compareSuccesses.Add(1);
    const uint64_t code = *compared ? ldap::LDAPResultCompareTrue : ldap::LDAPResultCompareFalse;
    co_return ldap::CompareOutcome{code, std::nullopt};
  }
  count.compareErrors.Add(1);
  if (compared.error().ResultCode() == ldap::ResultNetwork) {
    offerPing();
    co_await dropSession(conn);
    co_return ldap::CompareOutcome{ldap::LDAPResultUnavailable, compared.error(), !boundDN.empty()};
  }
  co_return ldap::CompareOutcome{wireCode(compared.error().ResultCode()), compared.error()};
}

asio::awaitable<void> ldapHandler::Close(ldap::ServerConn& conn) {
  conn.Close();
  ldap::ConnPtr upstream;
  {
    std::lock_guard guard(lock);
    if (auto it = sessions.find(connID(conn)); it != sessions.end()) {
      upstream = std::move(it->second.ldap);
      sessions.erase(it);
    }
    counters().frontendCloses.Add(1);
    counters().backendCloses.Add(1);
  }
  if (upstream) co_await upstream->Close();
}

size_t ldapHandler::SessionCount() const {
  std::lock_guard guard(lock);
  return sessions.size();
}

}  // namespace veyrun
