// The server's socket transports over loopback, plain and TLS: octets that arrive
// in any order of the connection loop's reads and waits are all read, and none is
// left behind in the socket while a read waits.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "ldap/server/detail/socket_transport.h"
#include "ldap/server/detail/tls_context.h"
#include "net/use_tuple.h"
#include "tests/support/certs.h"
#include "tests/support/temp_dir.h"

namespace ldap {
namespace {

namespace asio = boost::asio;
using asio::use_awaitable;
using asio::ip::tcp;
using std::chrono::milliseconds;

// A step of one side: octets to send (the peer) or to read (the server), or a
// pause in which that side does nothing while the event loop runs on.
struct Octets {
  std::string value;
};
struct Read {
  size_t count;
};
struct Pause {
  milliseconds length;
};
struct End {};  // the peer ends its stream; the server's next read must see that
using PeerStep = std::variant<Octets, Pause, End>;
using ServerStep = std::variant<Read, Pause, End>;

std::string pattern(size_t n, char first) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(first + i % 23);
  return s;
}

asio::awaitable<void> pause(milliseconds length) {
  asio::steady_timer timer(co_await asio::this_coro::executor, length);
  co_await timer.async_wait(net::useTuple);
}

// The peer writes through TLS or straight to the socket.
asio::awaitable<void> runPeer(asio::ssl::stream<tcp::socket>& peer, bool tls,
                              std::vector<PeerStep> steps) {
  for (const PeerStep& step : steps) {
    if (const auto* p = std::get_if<Pause>(&step)) {
      co_await pause(p->length);
      continue;
    }
    if (std::holds_alternative<End>(step)) {
      boost::system::error_code ignored;
      peer.next_layer().shutdown(tcp::socket::shutdown_send, ignored);
      continue;
    }
    const std::string& value = std::get<Octets>(step).value;
    if (tls)
      co_await asio::async_write(peer, asio::buffer(value), use_awaitable);
    else
      co_await asio::async_write(peer.next_layer(), asio::buffer(value), use_awaitable);
  }
}

// The server reads as the connection loop waits for a message: into a small
// buffer, each read a wait of its own.
asio::awaitable<std::string> runServer(Transport& transport, std::vector<ServerStep> steps) {
  std::string got;
  std::array<uint8_t, 128> head{};
  for (const ServerStep& step : steps) {
    if (const auto* p = std::get_if<Pause>(&step)) {
      co_await pause(p->length);
      continue;
    }
    if (std::holds_alternative<End>(step)) {
      auto [ec, n] = co_await transport.WaitAndRead(head);
      got += ec == asio::error::eof ? "[end]" : "[" + ec.message() + ", " + std::to_string(n) + "]";
      continue;
    }
    const size_t until = got.size() + std::get<Read>(step).count;
    while (got.size() < until) {
      auto [ec, n] = co_await transport.WaitAndRead(head);
      if (ec) co_return got + " [" + ec.message() + "]";
      got.append(reinterpret_cast<const char*>(head.data()), n);
    }
  }
  co_return got;
}

struct Case {
  const char* name;
  std::vector<PeerStep> peer;
  std::vector<ServerStep> server;
};

class SocketTransportTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    certs_ = testsupport::MakeTestCertificates(dir_.Path());
    auto context = loadKeyPair(certs_.CertFile, certs_.KeyFile);
    ASSERT_TRUE(context) << context.error().Text();
    serverTLS_ = *context;
    clientTLS_.set_verify_mode(asio::ssl::verify_none);
  }

  // Connects a peer to a transport over loopback and runs both sides' steps at
  // once; what the server read, or why it did not finish.
  std::string run(const Case& c) {
    asio::io_context io;
    std::string result = "(the server's reads did not finish)";
    asio::co_spawn(io, exchange(c, result), asio::detached);
    io.run_for(std::chrono::seconds(10));
    return result;
  }

  asio::awaitable<void> exchange(const Case& c, std::string& result) {
    using namespace asio::experimental::awaitable_operators;
    const bool tls = GetParam();
    auto executor = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(executor, {asio::ip::address_v4::loopback(), 0});
    asio::ssl::stream<tcp::socket> peer(executor, clientTLS_);
    co_await peer.next_layer().async_connect(acceptor.local_endpoint(), use_awaitable);
    tcp::socket accepted = co_await acceptor.async_accept(use_awaitable);
    std::shared_ptr<Transport> transport = tls ? NewTlsTransport(std::move(accepted), *serverTLS_)
                                               : NewTcpTransport(std::move(accepted));
    if (tls) {
      auto handshakes = co_await (transport->Handshake() &&
                                  peer.async_handshake(asio::ssl::stream_base::client,
                                                       net::useTuple));
      if (std::get<0>(handshakes) || std::get<0>(std::get<1>(handshakes))) {
        result = "(handshake failed)";
        co_return;
      }
    }
    auto both = co_await (runServer(*transport, c.server) && runPeer(peer, tls, c.peer));
    result = std::move(both);
    transport->Close();
  }

  testsupport::TempDir dir_;
  testsupport::TestCertificates certs_;
  std::shared_ptr<asio::ssl::context> serverTLS_;
  asio::ssl::context clientTLS_{asio::ssl::context::tls_client};
};

TEST_P(SocketTransportTest, EveryOctetIsReadWhateverTheOrderOfArrival) {
  const std::string first = pattern(5, 'a'), second = pattern(6, 'A');
  const std::string burst = pattern(1000, 'a');  // past the read buffer and TLS's staging
  std::vector<PeerStep> smallWrites;
  for (int i = 0; i < 10; ++i) smallWrites.push_back(Octets{pattern(20, static_cast<char>('a' + i))});
  const Case cases[] = {
      {"octets arriving while the reader is busy elsewhere",
       {Octets{first}, Pause{milliseconds(20)}, Octets{second}},
       {Read{first.size()}, Pause{milliseconds(150)}, Read{second.size()}}},
      {"a burst longer than the read buffer, all there before the first read",
       {Octets{burst}},
       {Pause{milliseconds(50)}, Read{burst.size()}}},
      {"several writes (TLS records) queued before the first read",
       smallWrites,
       {Pause{milliseconds(50)}, Read{200}}},
      {"pieces arriving one after another while the reader waits",
       {Octets{burst.substr(0, 300)}, Pause{milliseconds(20)}, Octets{burst.substr(300, 300)},
        Pause{milliseconds(20)}, Octets{burst.substr(600)}},
       {Read{burst.size()}}},
      {"the end of the stream right behind the last octets",
       {Octets{first}, End{}},
       {Pause{milliseconds(50)}, Read{first.size()}, End{}}},
      {"the end of the stream after the reader waited",
       {Octets{first}, Pause{milliseconds(50)}, End{}},
       {Read{first.size()}, End{}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string want;
    for (const PeerStep& step : c.peer) {
      if (const auto* o = std::get_if<Octets>(&step)) want += o->value;
      if (std::holds_alternative<End>(step)) want += "[end]";
    }
    EXPECT_EQ(run(c), want);
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, SocketTransportTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "TLS" : "Plain"; });

}  // namespace
}  // namespace ldap
