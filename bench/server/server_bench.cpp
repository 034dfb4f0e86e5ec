// Encoding the search answers, and one whole bind + search + unbind through the
// connection loop (in memory, no sockets).
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "ldap/filter/filter.h"
#include "ldap/ldap.h"
#include "tests/support/memory_transport.h"
#include "ldap/server/detail/result_encode.h"
#include "ldap/server/detail/search_encode.h"
#include "ldap/server/server.h"
#include "tests/server/memory_directory.h"

namespace {

// Builds the entry that both entry benchmarks encode, so a difference in their times comes from
// the encoders and not from the data.
ldap::Entry account() {
  ldap::Entry e;
  e.DN = "uid=alice,ou=people,dc=example,dc=org";
  auto add = [&](std::string name, std::vector<std::string> values) {
    auto a = std::make_shared<ldap::EntryAttribute>();
    a->Name = std::move(name);
    a->Values = std::move(values);
    e.Attributes.push_back(a);
  };
  add("objectClass", {"posixAccount", "shadowAccount"});
  add("uid", {"alice"});
  add("cn", {"Alice Liddell"});
  add("uidNumber", {"5001"});
  add("gidNumber", {"5000"});
  add("homeDirectory", {"/home/alice"});
  add("loginShell", {"/bin/bash"});
  add("mail", {"alice@example.org"});
  add("sshPublicKey",
      {"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIGz6m1Hf8hKqv1dKxv2kS0Jw5bq3xJ7q9cT3b4kXy0aL alice"});
  return e;
}

// The entry is built before the loop, so an iteration times the encoding and the life of the
// returned string, not the setup.
void BM_EncodeSearchResultEntry(benchmark::State& state) {
  ldap::Entry e = account();
  for (auto _ : state) {
    std::string m = ldap::encodeSearchResponse(42, e);
    // Marks the buffer as used; otherwise the optimizer could drop an encoding whose result nobody
    // reads.
    benchmark::DoNotOptimize(m.data());
  }
  // Throughput is the iteration count times the size of one message. That size comes from one more
  // encoding after the loop, where it isn't timed.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(ldap::encodeSearchResponse(42, e).size()));
}
BENCHMARK(BM_EncodeSearchResultEntry);

// The same message built as an element tree, for comparison with the direct encoder.
void BM_EncodeSearchResultEntryAsElementTree(benchmark::State& state) {
  ldap::Entry e = account();
  auto str = [](std::string_view s) {
    return ber::NewString(ber::ClassUniversal, ber::TypePrimitive, ber::TagOctetString, s);
  };
  for (auto _ : state) {
    auto msg = ber::Encode(ber::ClassUniversal, ber::TypeConstructed, ber::TagSequence, {});
    msg->AppendChild(ber::NewInteger(ber::ClassUniversal, ber::TypePrimitive, ber::TagInteger, 42));
    auto op =
        ber::Encode(ber::ClassApplication, ber::TypeConstructed, 4, {});
    op->AppendChild(str(e.DN));
    auto attrs =
        ber::Encode(ber::ClassUniversal, ber::TypeConstructed, ber::TagSequence, {});
    for (const auto& a : e.Attributes) {
      auto attr =
          ber::Encode(ber::ClassUniversal, ber::TypeConstructed, ber::TagSequence, {});
      attr->AppendChild(str(a->Name));
      auto set = ber::Encode(ber::ClassUniversal, ber::TypeConstructed, ber::TagSet, {});
      for (const auto& v : a->Values) set->AppendChild(str(v));
      attr->AppendChild(set);
      attrs->AppendChild(attr);
    }
    op->AppendChild(attrs);
    msg->AppendChild(op);
    std::string m = msg->Bytes();
    benchmark::DoNotOptimize(m.data());
  }
}
BENCHMARK(BM_EncodeSearchResultEntryAsElementTree);

void BM_EncodeSearchResultDone(benchmark::State& state) {
  for (auto _ : state) {
    std::string m = ldap::encodeResult(42, ldap::ApplicationSearchResultDone, 0, "", "");
    benchmark::DoNotOptimize(m.data());
  }
}
BENCHMARK(BM_EncodeSearchResultDone);

std::string searchMessage() {
  auto str = [](std::string_view s) {
    return ber::NewString(ber::ClassUniversal, ber::TypePrimitive, ber::TagOctetString, s);
  };
  auto num = [](uint64_t v, uint8_t tag) {
    return ber::NewInteger(ber::ClassUniversal, ber::TypePrimitive, tag, v);
  };
  auto seq = [](uint8_t cls, uint8_t tag) {
    return ber::Encode(cls, ber::TypeConstructed, tag, {});
  };
  auto bind = seq(ber::ClassApplication, 0);
  bind->AppendChild(num(3, ber::TagInteger));
  bind->AppendChild(str("uid=alice,ou=people,dc=example,dc=org"));
  bind->AppendChild(ber::NewString(ber::ClassContext, ber::TypePrimitive, 0, "alicepw"));
  auto m1 = seq(ber::ClassUniversal, ber::TagSequence);
  m1->AppendChild(num(1, ber::TagInteger));
  m1->AppendChild(bind);
  auto search = seq(ber::ClassApplication, 3);
  search->AppendChild(str("dc=example,dc=org"));
  search->AppendChild(num(2, ber::TagEnumerated));
  search->AppendChild(num(0, ber::TagEnumerated));
  search->AppendChild(num(0, ber::TagInteger));
  search->AppendChild(num(10, ber::TagInteger));
  search->AppendChild(
      ber::NewBoolean(ber::ClassUniversal, ber::TypePrimitive, ber::TagBoolean, false));
  search->AppendChild(*ldap::CompileFilter("(&(objectClass=posixAccount)(uid=alice))"));
  auto attrs = seq(ber::ClassUniversal, ber::TagSequence);
  attrs->AppendChild(str("uid"));
  attrs->AppendChild(str("uidNumber"));
  attrs->AppendChild(str("sshPublicKey"));
  search->AppendChild(attrs);
  auto m2 = seq(ber::ClassUniversal, ber::TagSequence);
  m2->AppendChild(num(2, ber::TagInteger));
  m2->AppendChild(search);
  auto m3 = seq(ber::ClassUniversal, ber::TagSequence);
  m3->AppendChild(num(3, ber::TagInteger));
  m3->AppendChild(ber::Encode(ber::ClassApplication, ber::TypePrimitive, 2, {}));
  return m1->Bytes() + m2->Bytes() + m3->Bytes();
}

// A connection that binds, searches for one account (filter, attribute selection)
// among the sample entries and unbinds (the entry and the done in one write):
// framing, decoding, routing, handler calls, enforcement and the replies, without
// sockets.
void BM_BindSearchUnbindConnection(benchmark::State& state) {
  // The context, server and directory outlive the loop and serve every connection, so their setup
  // is not part of the time.
  boost::asio::io_context io;
  auto server = ldap::NewServer(io);
  auto directory = servertest::MemoryDirectory::Sample();
  server->EnforceLDAP = true;
  server->BindFunc("", directory);
  server->SearchFunc("", directory);
  server->CloseFunc("", directory);
  const std::string input = searchMessage();
  for (auto _ : state) {
    auto transport = std::make_shared<ldap::MemoryTransport>(input);
    // Nothing runs until io.run() below. The detached token discards the coroutine's outcome, an
    // exception included, so the check on the writes is what shows a failed connection.
    boost::asio::co_spawn(io, server->ServeConnection(transport), boost::asio::detached);
    io.run();
    // run() returns once no work is left and leaves the context stopped. Without the restart, the
    // next iteration's run() would return at once and its connection would never be served.
    io.restart();
    // Two writes are expected: the bind response, then the entry together with the done. An unbind
    // has no reply.
    if (transport->Writes().size() != 2) state.SkipWithError("unexpected replies");
  }
}
BENCHMARK(BM_BindSearchUnbindConnection);

}  // namespace

BENCHMARK_MAIN();
