// DialTLS against a server with a certificate for DNS:localhost and
// IP:127.0.0.1: the name checked is the one dialled or ServerName, an address
// against the IP entries; a mismatch or an unknown authority fails the dial.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/context.hpp>

#include "ldap/client/conn.h"
#include "net/stream.h"
#include "tests/client/fake_server.h"
#include "tests/support/certs.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace clienttest;
using namespace boost::asio::experimental::awaitable_operators;
using ldap::Conn;

// Accepts one connection and runs the server's side of its handshake.
asio::awaitable<void> handshakeOnce(tcp::acceptor& acceptor, asio::ssl::context& context) {
  auto [ec, socket] = co_await acceptor.async_accept(net::useTuple);
  if (ec) co_return;
  net::Stream stream(std::move(socket));
  (void)stream.BeginTLS(context.native_handle(), net::TlsRole::Server);
  (void)co_await stream.Handshake();
}

TEST(DialTLS, ChecksTheNameDialledOrGiven) {
  testsupport::TempDir dir;
  testsupport::TempDir otherDir;
  const auto certs = testsupport::MakeTestCertificates(dir.Path());
  const auto otherCerts = testsupport::MakeTestCertificates(otherDir.Path());  // another authority
  asio::ssl::context serverTLS(asio::ssl::context::tls_server);
  serverTLS.use_certificate_chain_file(certs.CertFile);
  serverTLS.use_private_key_file(certs.KeyFile, asio::ssl::context::pem);
  const struct {
    const char* name;
    const char* host;
    const char* serverName;
    bool insecure;
    bool trusted;  // the server's authority is the one trusted
    bool ok;
  } cases[] = {
      {"address dialled", "127.0.0.1", "", false, true, true},
      {"name dialled", "localhost", "", false, true, true},
      {"server name given", "127.0.0.1", "localhost", false, true, true},
      {"another name", "127.0.0.1", "other.example", false, true, false},
      {"another address", "127.0.0.1", "127.0.0.2", false, true, false},
      {"unknown authority", "127.0.0.1", "", false, false, false},
      {"another name, unchecked", "127.0.0.1", "other.example", true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunCoroutine([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      ldap::TLSConfig config;
      config.ServerName = c.serverName;
      config.InsecureSkipVerify = c.insecure;
      config.CAFile = c.trusted ? certs.CAFile : otherCerts.CAFile;
      const std::string address = std::string(c.host) + ":" + std::to_string(acceptor.local_endpoint().port());
      auto serving = handshakeOnce(acceptor, serverTLS);
      auto dialling = Conn::DialTLS("tcp", address, config, std::chrono::seconds(5));
      // The void operand goes first: Asio 1.81's tuple && void overload does not compile.
      auto conn = co_await (std::move(serving) && std::move(dialling));
      EXPECT_EQ(bool(conn), c.ok) << (conn ? "connected" : conn.error().Text());
      if (!conn) {
        EXPECT_EQ(conn.error().ResultCode(), ldap::ResultNetwork);
        co_return;
      }
      EXPECT_TRUE((*conn)->isTLS());
      co_await (*conn)->Close();
    });
  }
}

}  // namespace
