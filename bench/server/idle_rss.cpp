// server_idle_rss <ldap_test_server> [connections]
// Memory the server holds per idle connection: starts the test server program,
// reads its resident set size, opens the connections and reads it again. Three
// kinds of idle connection: connected only, bound over TCP, bound over TLS.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ber/packet.h"
#include "bench/server/loopback_connect.h"
#include "tests/support/certs.h"
#include "tests/support/port.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace {

// Scans for the line that starts with VmRSS: and lets atol skip the padding and stop at the unit,
// so "VmRSS:   5120 kB" gives 5120. The result is -1 if the process has gone or the line is
// absent.
long rssKB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// Encodes an LDAPv3 simple bind with message ID 1. Message IDs only have to be distinct within one
// connection, so the same octets serve every client.
std::string bindMessage() {
  auto op = ber::Encode(ber::ClassApplication, ber::TypeConstructed, 0, {});
  op->AppendChild(ber::NewInteger(ber::ClassUniversal, ber::TypePrimitive, ber::TagInteger, 3));
  op->AppendChild(ber::NewString(ber::ClassUniversal, ber::TypePrimitive, ber::TagOctetString,
                                 "uid=alice,ou=people,dc=example,dc=org"));
  op->AppendChild(ber::NewString(ber::ClassContext, ber::TypePrimitive, 0, "alicepw"));
  auto m = ber::Encode(ber::ClassUniversal, ber::TypeConstructed, ber::TagSequence, {});
  m->AppendChild(ber::NewInteger(ber::ClassUniversal, ber::TypePrimitive, ber::TagInteger, 1));
  m->AppendChild(op);
  return m->Bytes();
}

// Plain handles with no destructor: copies share the same socket and session, and measure()
// releases them by hand. A null ssl means plain TCP.
struct Client {
  int fd = -1;
  SSL* ssl = nullptr;
};

// Sends a bind and waits for its 14-octet response.
void bind(Client& c, const std::string& message) {
  char reply[14];
  size_t got = 0;
  if (c.ssl) {
    SSL_write(c.ssl, message.data(), static_cast<int>(message.size()));
    // A stream may deliver the reply in pieces, so reading goes on until all 14 octets are in.
    while (got < sizeof reply) {
      int n = SSL_read(c.ssl, reply + got, static_cast<int>(sizeof reply - got));
      if (n <= 0) std::exit(1);
      got += static_cast<size_t>(n);
    }
  } else {
    if (::send(c.fd, message.data(), message.size(), 0) < 0) std::exit(1);
    while (got < sizeof reply) {
      ssize_t n = ::recv(c.fd, reply + got, sizeof reply - got, 0);
      if (n <= 0) std::exit(1);
      got += static_cast<size_t>(n);
    }
  }
  // Octet 9 is the result code: envelope header (0-1), message ID (2-4), response header (5-6),
  // then the enumerated tag and length (7-8) come before it.
  if (reply[9] != 0) {
    std::fprintf(stderr, "bind refused\n");
    std::exit(1);
  }
}

// Each call starts its own server, so memory kept from one kind of connection cannot hide the
// growth caused by the next.
void measure(const std::string& program, const char* kind, bool tls, bool bound, int count,
             const testsupport::TestCertificates& certs) {
  uint16_t port = testsupport::FreePort();
  std::vector<std::string> argv = {program, "127.0.0.1:" + std::to_string(port)};
  if (tls) {
    argv.push_back(certs.CertFile);
    argv.push_back(certs.KeyFile);
  }
  argv.insert(argv.end(), {"--threads", "4"});
  testsupport::ChildProcess server(argv);
  // Connecting before the server listens would be refused, and connectLoopback exits on that.
  if (!server.WaitForOutput("listening on", std::chrono::seconds(10))) {
    std::fprintf(stderr, "server did not start: %s\n", server.Stderr().c_str());
    std::exit(1);
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_load_verify_locations(ctx, certs.CAFile.c_str(), nullptr);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  const std::string message = bindMessage();
  auto open = [&] {
    Client c{connectLoopback(port), nullptr};
    if (tls) {
      c.ssl = SSL_new(ctx);
      SSL_set_fd(c.ssl, c.fd);
      SSL_set1_host(c.ssl, "127.0.0.1");
      if (SSL_connect(c.ssl) != 1) {
        std::fprintf(stderr, "TLS handshake failed\n");
        std::exit(1);
      }
    }
    return c;
  };

  // Warm up: the first connection pays for the thread caches and the TLS tables.
  Client warm = open();
  bind(warm, message);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The warm connection stays open through both readings, so its own cost cancels out of the
  // difference.
  long before = rssKB(server.Pid());

  std::vector<Client> clients;
  clients.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    clients.push_back(open());
    if (bound) bind(clients.back(), message);
  }
  // Clients that only connect get no reply to wait for; the answer to this bind shows that the
  // server has worked its way to the newest connection.
  Client last = open();  // accepted after all the others
  bind(last, message);
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  long after = rssKB(server.Pid());

  // For example, growth of 50000 kB over 5000 connections is 50000 * 1024 / 5000 = 10240 bytes
  // each.
  std::printf("%-22s %6d connections  RSS %7ld kB -> %7ld kB  %6.0f bytes per connection\n", kind,
              count, before, after, (after - before) * 1024.0 / count);
  for (auto& c : clients) {
    // SSL_free leaves a descriptor set with SSL_set_fd open, hence the separate close.
    if (c.ssl) SSL_free(c.ssl);
    ::close(c.fd);
  }
  clients.clear();
  // What the server gives back once they have gone (the two kept open hold it
  // to its steady state).
  std::printf("%-22s after they close: RSS", "");
  int slept = 0;
  // These are times since the close, not pauses: the sleeps are 500, 500, 1000 and 3000 ms.
  for (int ms : {500, 1000, 2000, 5000}) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms - slept));
    slept = ms;
    std::printf("  %6ld kB at %.1f s", rssKB(server.Pid()), ms / 1000.0);
  }
  std::printf("\n");
  for (auto* c : {&warm, &last}) {
    if (c->ssl) SSL_free(c->ssl);
    ::close(c->fd);
  }
  SSL_CTX_free(ctx);
  server.Stop();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: server_idle_rss <ldap_test_server> [connections]\n");
    return 2;
  }
  int count = argc > 2 ? std::atoi(argv[2]) : 5000;
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  // Every connection takes a descriptor, and the default soft limit is often below 5000. This
  // comes before the servers start because child processes inherit the limit.
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);

  testsupport::TempDir dir;
  auto certs = testsupport::MakeTestCertificates(dir.Path());
  // Successive rows differ in one respect: the second adds the bind, the third adds TLS.
  measure(argv[1], "TCP, connected only", false, false, count, certs);
  measure(argv[1], "TCP, bound", false, true, count, certs);
  measure(argv[1], "TLS, bound", true, true, count, certs);
  return 0;
}
