// Arbitrary octets through the whole connection loop of a server with the sample
// in-memory directory: framing, envelope, bind, search with enforcement, replies.
// The first octet picks how many octets each read returns, so messages are also
// cut at every kind of boundary. No sockets: the transport is in memory.
// Every element of the octets is also read as a filter, from a tree and from a
// view: both must give the same string form or the same error.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "ber/element.h"
#include "ber/read.h"
#include "ldap/filter/filter.h"
#include "tests/support/memory_transport.h"
#include "ldap/server/server.h"
#include "tests/server/memory_directory.h"
#include "tests/support/server_stats.h"

namespace {

void checkSameFilter(const ber::Element& view) {
  auto tree = ber::DecodePacket(view.Encoding());
  if (!tree) return;  // above the tree's budget
  auto fromTree = ldap::DecompileFilter(**tree);
  auto fromView = ldap::DecompileFilter(view);
  if (fromTree.has_value() != fromView.has_value()) __builtin_trap();
  if (fromTree && *fromTree != *fromView) __builtin_trap();
  for (const ber::Element child : view) checkSameFilter(child);
}

void checkSameFilter(std::string_view octets) {
  auto view = ber::ReadElement(octets);
  if (view) checkSameFilter(*view);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  checkSameFilter(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  static const auto directory = servertest::MemoryDirectory::Sample();
  const size_t chunk = data[0] < 16 ? size_t{1} + data[0] : size_t{4096};
  boost::asio::io_context io;
  auto server = ldap::NewServer(io);
  server->EnforceLDAP = true;
  server->MaxMessageSize = 1 << 20;
  testsupport::SetStats(*server, true);
  server->BindFunc("", directory);
  server->SearchFunc("", directory);
  server->CloseFunc("", directory);
  auto transport = std::make_shared<ldap::MemoryTransport>(
      std::string(reinterpret_cast<const char*>(data) + 1, size - 1), chunk);
  boost::asio::co_spawn(io, server->ServeConnection(transport), boost::asio::detached);
  io.run();
  return 0;
}
