// Both ends of a connection on net::Stream over loopback: plain, under TLS from
// the start, and upgraded after a plain exchange; a write far larger than the
// socket's buffers arrives whole, and the end of the stream follows the reply.
#include "net/stream.h"

#include <openssl/ssl.h>

#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <gtest/gtest.h>

#include "net/use_tuple.h"
#include "tests/support/certs.h"
#include "tests/support/temp_dir.h"

namespace net {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
using boost::system::error_code;

// Keeps whatever each read took.
struct collect final : ReadTarget {
  std::string got;
  // Reused for each read, so Received has to copy the octets out before the next one overwrites
  // them.
  char room[4096];
  asio::mutable_buffer Space() override { return asio::buffer(room); }
  void Received(std::size_t n) override { got.append(room, n); }
};

// Reads until `size` octets or an error; what arrived, or the error's text.
asio::awaitable<std::string> readAll(Stream& stream, size_t size) {
  collect target;
  // Stops once at least size octets are in and does not cut off a surplus, so a caller comparing
  // the result also notices octets too many. An error comes back as text, which fails the same
  // comparison and shows the cause.
  while (target.got.size() < size) {
    auto [ec, n] = co_await stream.Receive(target);
    if (ec) co_return "[" + ec.message() + "] after " + std::to_string(target.got.size());
  }
  co_return target.got;
}

asio::awaitable<error_code> handshakes(Stream& client, Stream& server, ssl_ctx_st* clientContext,
                                       ssl_ctx_st* serverContext) {
  // Both ends must be switched to TLS before either handshake starts. A null result means the
  // setup failed, and is reported as an error code like the rest.
  if (client.BeginTLS(clientContext, TlsRole::Client) == nullptr ||
      server.BeginTLS(serverContext, TlsRole::Server) == nullptr)
    co_return error_code(asio::error::no_memory);
  // The two run together because each end waits for the other's messages; one after the other, the
  // first would never finish.
  auto [a, b] = co_await (client.Handshake() && server.Handshake());
  co_return a ? a : b;
}

enum class Security { Plain, TLS, StartTLS };

TEST(Stream, WholeMessagesEitherWayPlainOrUnderTLS) {
  testsupport::TempDir dir;
  const auto certs = testsupport::MakeTestCertificates(dir.Path());
  asio::ssl::context serverTLS(asio::ssl::context::tls_server);
  serverTLS.use_certificate_chain_file(certs.CertFile);
  serverTLS.use_private_key_file(certs.KeyFile, asio::ssl::context::pem);
  asio::ssl::context clientTLS(asio::ssl::context::tls_client);
  clientTLS.load_verify_file(certs.CAFile);
  // With peer verification on, the handshake succeeds only if the server's certificate leads back
  // to the test CA loaded above.
  SSL_CTX_set_verify(clientTLS.native_handle(), SSL_VERIFY_PEER, nullptr);
  // The server closes without close_notify: the plain end of the stream.
  SSL_CTX_set_options(clientTLS.native_handle(), SSL_OP_IGNORE_UNEXPECTED_EOF);

  const std::string large(8 * 1024 * 1024, 'q');  // far more than a loopback socket takes at once
  const struct {
    const char* name;
    Security security;
  } cases[] = {{"plain", Security::Plain}, {"TLS", Security::TLS}, {"StartTLS", Security::StartTLS}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    bool finished = false;
    // The coroutine reaches its captures through this closure, so the closure is a named variable
    // that outlives the run below, not a temporary.
    auto body = [&]() -> asio::awaitable<void> {
      // Port 0 lets the system pick a free port, which the client then reads from local_endpoint.
      tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
      tcp::socket dialled(io);
      auto connecting = dialled.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
      auto accepting = acceptor.async_accept(asio::use_awaitable);
      // Neither operation starts before it is awaited, so connect and accept are awaited as a
      // pair.
      tcp::socket accepted = co_await (std::move(connecting) && std::move(accepting));
      Stream client(std::move(dialled));
      Stream server(std::move(accepted));
      if (c.security == Security::StartTLS) {
        const std::string hello = "hello";
        // The server takes the whole greeting before the upgrade, so no plain octets are left to
        // be mistaken for the handshake.
        auto [written, heard] = co_await (client.Write(asio::buffer(hello)) && readAll(server, hello.size()));
        EXPECT_FALSE(written);
        EXPECT_EQ(heard, hello);
        EXPECT_FALSE(client.Secure());
      }
      if (c.security != Security::Plain) {
        error_code ec = co_await handshakes(client, server, clientTLS.native_handle(), serverTLS.native_handle());
        EXPECT_FALSE(ec) << ec.message();
        if (ec) co_return;
        EXPECT_TRUE(client.Secure() && server.Secure());
      }
      // The write can't complete until the other end drains the socket, so reading has to go on at
      // the same time; awaiting the write alone would hang.
      auto [written, got] = co_await (client.Write(asio::buffer(large)) && readAll(server, large.size()));
      EXPECT_FALSE(written) << written.message();
      // Compared as a bool so that a mismatch doesn't print 8 MiB; 80 characters are enough for
      // the error text from readAll.
      EXPECT_TRUE(got == large) << got.substr(0, 80);
      const std::string reply = "done";
      error_code replied;
      // Not awaited: it reports at once how many octets were taken. Close follows directly, and
      // the client must still get the full reply before the end of the stream.
      EXPECT_EQ(server.WriteNow(asio::buffer(reply), replied), reply.size());
      EXPECT_FALSE(replied);
      server.Close();
      EXPECT_EQ(co_await readAll(client, reply.size()), reply);
      collect rest;
      auto [end, n] = co_await client.Receive(rest);
      EXPECT_EQ(end, asio::error::eof) << end.message();
      // Set last, so an early return or a stuck exchange leaves it false and fails the case.
      finished = true;
    };
    // Passes an exception from the coroutine on out of run_for, where the test framework can
    // report it.
    asio::co_spawn(io, body(), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    // The time limit turns a deadlock into a failure.
    io.run_for(std::chrono::seconds(20));
    EXPECT_TRUE(finished);
  }
}

}  // namespace
}  // namespace net
