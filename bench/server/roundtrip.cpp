// server_roundtrip -p port -m bind|search|echo [-c conns] [-d seconds] [-w seconds]
//                  [-D dn-template] [-B base] [-n users]
// Round trips of one request at a time per connection, from a client that does
// nothing but blocking send and recv of pre-encoded messages: the least client
// work there is, so the differences between servers are theirs. Against an echo
// server (-m echo: a bind request sent, the same octets expected back) it gives
// the machine's floor for one loopback round trip. One thread per connection.
// Prints: RESULT mode=M conns=C ops_s=R p50_us=L p99_us=L
//
// Users are user0..user(n-1) with the password passN; a search connection binds
// as user0 first and then searches (uid=userN) under -B for uid and uidNumber.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "ber/packet.h"
#include "bench/server/loopback_connect.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  uint16_t port = 0;
  std::string mode = "bind";
  int conns = 1;
  double duration = 5;
  double warmup = 1;
  std::string dnTemplate = "cn=user%d,ou=users,dc=example,dc=com";
  std::string base = "dc=example,dc=com";
  int users = 1000;
};

std::string format(const std::string& tmpl, int n) {
  auto at = tmpl.find("%d");
  return tmpl.substr(0, at) + std::to_string(n) + tmpl.substr(at + 2);
}

std::string envelope(int id, ber::PacketPtr op) {
  auto m = ber::Encode(ber::ClassUniversal, ber::TypeConstructed, ber::TagSequence, {});
  m->AppendChild(ber::NewInteger(ber::ClassUniversal, ber::TypePrimitive, ber::TagInteger,
                                 static_cast<uint64_t>(id)));
  m->AppendChild(std::move(op));
  return m->Bytes();
}

std::string bindRequest(int id, const std::string& dn, const std::string& password) {
  auto op = ber::Encode(ber::ClassApplication, ber::TypeConstructed, 0, {});
  op->AppendChild(ber::NewInteger(ber::ClassUniversal, ber::TypePrimitive, ber::TagInteger, 3));
  op->AppendChild(
      ber::NewString(ber::ClassUniversal, ber::TypePrimitive, ber::TagOctetString, dn));
  op->AppendChild(ber::NewString(ber::ClassContext, ber::TypePrimitive, 0, password));
  return envelope(id, std::move(op));
}

// The shape ldapload sends: (&(objectClass=posixAccount)(uid=userN)), two attributes.
std::string searchRequest(int id, const std::string& base, int user) {
  auto str = [](std::string_view v) {
    return ber::NewString(ber::ClassUniversal, ber::TypePrimitive, ber::TagOctetString, v);
  };
  auto equality = [&](std::string_view attr, std::string_view value) {
    auto e = ber::Encode(ber::ClassContext, ber::TypeConstructed, 3, {});
    e->AppendChild(str(attr));
    e->AppendChild(str(value));
    return e;
  };
  auto op = ber::Encode(ber::ClassApplication, ber::TypeConstructed, 3, {});
  op->AppendChild(str(base));
  op->AppendChild(ber::NewInteger(ber::ClassUniversal, ber::TypePrimitive, ber::TagEnumerated, 2));
  op->AppendChild(ber::NewInteger(ber::ClassUniversal, ber::TypePrimitive, ber::TagEnumerated, 0));
  op->AppendChild(ber::NewInteger(ber::ClassUniversal, ber::TypePrimitive, ber::TagInteger, 0));
  op->AppendChild(ber::NewInteger(ber::ClassUniversal, ber::TypePrimitive, ber::TagInteger, 0));
  op->AppendChild(ber::NewBoolean(ber::ClassUniversal, ber::TypePrimitive, ber::TagBoolean, false));
  auto filter = ber::Encode(ber::ClassContext, ber::TypeConstructed, 0, {});
  filter->AppendChild(equality("objectClass", "posixAccount"));
  filter->AppendChild(equality("uid", "user" + std::to_string(user)));
  op->AppendChild(std::move(filter));
  auto attrs = ber::Encode(ber::ClassUniversal, ber::TypeConstructed, ber::TagSequence, {});
  attrs->AppendChild(str("uid"));
  attrs->AppendChild(str("uidNumber"));
  op->AppendChild(std::move(attrs));
  return envelope(id, std::move(op));
}

int connectTo(uint16_t port) {
  int fd = connectLoopback(port);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// The length of the complete element at the start of [p, p+n), 0 while incomplete.
size_t elementSize(const uint8_t* p, size_t n) {
  if (n < 2) return 0;
  size_t header = 2, length = p[1];
  if ((p[1] & 0x80) != 0) {
    const size_t octets = p[1] & 0x7F;
    if (n < 2 + octets) return 0;
    length = 0;
    for (size_t i = 0; i < octets; ++i) length = (length << 8) | p[2 + i];
    header += octets;
  }
  return n >= header + length ? header + length : 0;
}

// The operation tag of a complete message: after the envelope header and the message ID.
uint8_t operationTag(const uint8_t* p, size_t size) {
  size_t at = (p[1] & 0x80) != 0 ? 2 + (p[1] & 0x7F) : 2;
  if (at + 2 > size) return 0;
  at += 2 + p[at + 1];
  return at < size ? p[at] : 0;
}

// Sends one request and reads until a message that ends it (anything but a search
// entry or reference) has arrived. Echo: the request itself comes back.
void roundTrip(int fd, const std::string& request, std::vector<uint8_t>& in) {
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    std::perror("send");
    std::exit(1);
  }
  size_t have = 0;
  for (;;) {
    ssize_t n = ::recv(fd, in.data() + have, in.size() - have, 0);
    if (n <= 0) {
      std::fprintf(stderr, "server closed the connection\n");
      std::exit(1);
    }
    have += static_cast<size_t>(n);
    size_t at = 0;
    while (size_t size = elementSize(in.data() + at, have - at)) {
      const uint8_t tag = operationTag(in.data() + at, size);
      at += size;
      if (tag != 0x64 && tag != 0x73) {
        if (at != have) {
          std::fprintf(stderr, "octets after the reply\n");
          std::exit(1);
        }
        return;
      }
    }
    std::copy(in.begin() + static_cast<long>(at), in.begin() + static_cast<long>(have), in.begin());
    have -= at;
    if (have == in.size()) in.resize(in.size() * 2);
  }
}

void connection(const Options& opt, int index, Clock::time_point start, Clock::time_point end,
                std::vector<uint32_t>& latencies) {
  const int fd = connectTo(opt.port);
  std::vector<uint8_t> in(64 * 1024);
  int id = 1;
  if (opt.mode == "search") roundTrip(fd, bindRequest(id++, format(opt.dnTemplate, 0), "pass0"), in);
  uint64_t rnd = 0x9E3779B97F4A7C15ull * static_cast<uint64_t>(index + 1);
  for (;;) {
    rnd ^= rnd << 13;
    rnd ^= rnd >> 7;
    rnd ^= rnd << 17;
    const int user = static_cast<int>((rnd >> 16) % static_cast<uint64_t>(opt.users));
    const std::string request =
        opt.mode == "search" ? searchRequest(id, opt.base, user)
                             : bindRequest(id, format(opt.dnTemplate, user), "pass" + std::to_string(user));
    id = id % 0x7FFFFFFF + 1;
    const auto sent = Clock::now();
    if (sent >= end) break;
    roundTrip(fd, request, in);
    const auto done = Clock::now();
    if (sent >= start && done < end)
      latencies.push_back(static_cast<uint32_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(done - sent).count()));
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  for (int o; (o = getopt(argc, argv, "p:m:c:d:w:D:B:n:")) != -1;) {
    switch (o) {
      case 'p': opt.port = static_cast<uint16_t>(std::atoi(optarg)); break;
      case 'm': opt.mode = optarg; break;
      case 'c': opt.conns = std::atoi(optarg); break;
      case 'd': opt.duration = std::atof(optarg); break;
      case 'w': opt.warmup = std::atof(optarg); break;
      case 'D': opt.dnTemplate = optarg; break;
      case 'B': opt.base = optarg; break;
      case 'n': opt.users = std::atoi(optarg); break;
      default: opt.port = 0;
    }
  }
  if (opt.port == 0 || (opt.mode != "bind" && opt.mode != "search" && opt.mode != "echo") ||
      opt.conns < 1 || opt.conns > 1000 || opt.duration <= 0 || opt.duration > 600 ||
      opt.warmup < 0 || opt.users < 1 || opt.dnTemplate.find("%d") == std::string::npos) {
    std::fprintf(stderr,
                 "usage: server_roundtrip -p port -m bind|search|echo [-c conns] [-d seconds] "
                 "[-w seconds] [-D dn-template] [-B base] [-n users]\n");
    return 2;
  }
  const auto start = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(opt.warmup));
  const auto end = start + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(opt.duration));
  std::vector<std::vector<uint32_t>> perConn(static_cast<size_t>(opt.conns));
  std::vector<std::thread> threads;
  for (int i = 0; i < opt.conns; ++i)
    threads.emplace_back(connection, std::cref(opt), i, start, end,
                         std::ref(perConn[static_cast<size_t>(i)]));
  for (auto& t : threads) t.join();
  std::vector<uint32_t> all;
  for (const auto& l : perConn) all.insert(all.end(), l.begin(), l.end());
  if (all.empty()) {
    std::fprintf(stderr, "no round trip completed\n");
    return 1;
  }
  std::sort(all.begin(), all.end());
  auto quantile = [&](double q) {
    return all[static_cast<size_t>(q * static_cast<double>(all.size() - 1))] / 1000.0;
  };
  std::printf("RESULT mode=%s conns=%d ops_s=%.0f p50_us=%.1f p99_us=%.1f\n", opt.mode.c_str(),
              opt.conns, static_cast<double>(all.size()) / opt.duration, quantile(0.5),
              quantile(0.99));
  return 0;
}
