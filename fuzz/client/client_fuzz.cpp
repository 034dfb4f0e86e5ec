// Arbitrary octets from a server into one client connection while a bind, a
// search, a paged search, a modify and a StartTLS wait on it. The requests take
// the IDs 1 to 5 in that order, so inputs can answer them.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>

#include "ldap/client/conn.h"
#include "ldap/client/detail/conn_state.h"
#include "ldap/ldap.h"

namespace {

namespace asio = boost::asio;
using ldap::Conn;
using ldap::ConnPtr;
using local = asio::local::stream_protocol;

asio::awaitable<void> bind(ConnPtr conn) { (void)co_await conn->Bind("cn=admin,dc=x", "secret"); }

asio::awaitable<void> search(ConnPtr conn) {
  ldap::SearchRequest request;
  request.BaseDN = "dc=x";
  request.Scope = ldap::ScopeWholeSubtree;
  request.Filter = "(objectClass=*)";
  (void)co_await conn->Search(request);
}

asio::awaitable<void> searchWithPaging(ConnPtr conn) {
  ldap::SearchRequest request;
  request.BaseDN = "dc=x";
  request.Filter = "(uid=*)";
  (void)co_await conn->SearchWithPaging(request, 2);
}

asio::awaitable<void> modify(ConnPtr conn) {
  ldap::ModifyRequest change("uid=a,dc=x");
  change.Replace("mail", {"a@x"});
  (void)co_await conn->Modify(change);
}

asio::awaitable<void> startTLS(ConnPtr conn, ldap::TLSConfig config) {
  (void)co_await conn->StartTLS(config);
}

// The server: takes whatever the client writes, sends the input, then hangs up.
asio::awaitable<void> serve(std::shared_ptr<local::socket> peer, std::string input) {
  auto [ec, n] = co_await asio::async_write(*peer, asio::buffer(input), net::useTuple);
  (void)ec;
  (void)n;
  boost::system::error_code ignored;
  peer->shutdown(local::socket::shutdown_send, ignored);
}

asio::awaitable<void> drain(std::shared_ptr<local::socket> peer) {
  char sink[4096];
  for (;;) {
    auto [ec, n] = co_await peer->async_read_some(asio::buffer(sink), net::useTuple);
    if (ec) break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One client context for every input: loading a trust store per run is slow.
  static auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;

  asio::io_context io;
  auto state = std::make_unique<Conn::state>(io.get_executor());
  // Any stream socket serves: the connection only reads, writes and closes it.
  state->stream.Socket().assign(asio::ip::tcp::v4(), fds[0]);
  auto peer = std::make_shared<local::socket>(io, local(), fds[1]);
  ConnPtr conn = Conn::Start(std::move(state));

  ldap::TLSConfig config;
  config.InsecureSkipVerify = true;
  config.Context = context;
  asio::co_spawn(io, bind(conn), asio::detached);
  asio::co_spawn(io, search(conn), asio::detached);
  asio::co_spawn(io, searchWithPaging(conn), asio::detached);
  asio::co_spawn(io, modify(conn), asio::detached);
  asio::co_spawn(io, startTLS(conn, config), asio::detached);
  asio::co_spawn(io, drain(peer), asio::detached);
  asio::co_spawn(io, serve(peer, std::string(reinterpret_cast<const char*>(data), size)), asio::detached);
  io.run();
  return 0;
}
