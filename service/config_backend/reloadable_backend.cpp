/*
 * Keeps the configuration, the handler built on it and the user summaries together in one shared
 * snapshot, and passes each operation to the handler of the snapshot it loads first. Replace
 * builds the next snapshot aside and swaps the pointer. The old one is freed when the last
 * operation or returned pointer holding it lets go.
 */
#include "service/config_backend/reloadable_backend.h"

namespace veyrun {

// Initialised in the order of declaration: cfg first, because handler refers to it, and served
// while cfg still has its Users.
reloadableConfigBackend::snapshot::snapshot(config c)
    : cfg(std::move(c)), handler(cfg), served(ServedUsersOf(cfg)) {
  // The swap releases the vector's memory, which clear() would keep.
  std::vector<configUser>().swap(cfg.Users);
}

reloadableConfigBackend::reloadableConfigBackend(config cfg)
    : current_(std::make_shared<snapshot>(std::move(cfg))) {}

void reloadableConfigBackend::Replace(config cfg) {
  // If building the snapshot throws, the current one and the generation stay as they were.
  current_.store(std::make_shared<snapshot>(std::move(cfg)));
  generation_.fetch_add(1, std::memory_order_release);
}

uint64_t reloadableConfigBackend::Generation() const { return generation_.load(std::memory_order_acquire); }

bool reloadableConfigBackend::StillBound(const std::string& boundDN, uint64_t credentials,
                                         ldap::ServerConn& conn) const {
  // Asks the newest snapshot, not the one the connection was bound on.
  std::shared_ptr<snapshot> s = current_.load();
  return s->handler.stillBound(boundDN, credentials, conn.RemoteAddress());
}

std::shared_ptr<const config> reloadableConfigBackend::Current() const {
  std::shared_ptr<snapshot> s = current_.load();
  // Points at cfg but shares ownership of the whole snapshot, so a caller may hold it across a
  // Replace.
  return std::shared_ptr<const config>(s, &s->cfg);
}

std::shared_ptr<const std::vector<ServedUser>> reloadableConfigBackend::Served() const {
  std::shared_ptr<snapshot> s = current_.load();
  return std::shared_ptr<const std::vector<ServedUser>>(s, &s->served);
}

// The local shared_ptr keeps the snapshot alive until the operation is done,
// even when a reload swaps it out meanwhile.
boost::asio::awaitable<ldap::BindOutcome> reloadableConfigBackend::Bind(std::string bindDN,
                                                                        std::string bindSimplePw,
                                                                        ldap::ServerConn& conn) {
  std::shared_ptr<snapshot> s = current_.load();
  co_return co_await s->handler.Bind(std::move(bindDN), std::move(bindSimplePw), conn);
}

boost::asio::awaitable<ldap::SearchOutcome> reloadableConfigBackend::Search(
    std::string boundDN, ldap::SearchRequest searchReq, ldap::ServerConn& conn) {
  std::shared_ptr<snapshot> s = current_.load();
  co_return co_await s->handler.Search(std::move(boundDN), std::move(searchReq), conn);
}

boost::asio::awaitable<ldap::CompareOutcome> reloadableConfigBackend::Compare(
    std::string boundDN, ldap::CompareRequest req, ldap::ServerConn& conn) {
  std::shared_ptr<snapshot> s = current_.load();
  co_return co_await s->handler.Compare(std::move(boundDN), std::move(req), conn);
}

boost::asio::awaitable<void> reloadableConfigBackend::Close(ldap::ServerConn& conn) {
  // After a reload this is not the snapshot that served the connection's earlier operations.
  std::shared_ptr<snapshot> s = current_.load();
  co_await s->handler.Close(conn);
}

}  // namespace veyrun
