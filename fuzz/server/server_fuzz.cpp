// Arbitrary octets through the whole connection loop of a server with the sample
// in-memory directory: framing, envelope, bind, search with enforcement, replies.
// The first octet picks how many octets each read returns, so messages are also
// cut at every kind of boundary. No sockets: the transport is in memory.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "tests/support/memory_transport.h"
#include "ldap/server/server.h"
#include "tests/server/memory_directory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const auto directory = servertest::MemoryDirectory::Sample();
  const size_t chunk = data[0] < 16 ? size_t{1} + data[0] : size_t{4096};
  boost::asio::io_context io;
  auto server = ldap::NewServer(io);
  server->EnforceLDAP = true;
  server->MaxMessageSize = 1 << 20;
  server->SetStats(true);
  server->BindFunc("", directory);
  server->SearchFunc("", directory);
  server->CloseFunc("", directory);
  auto transport = std::make_shared<ldap::MemoryTransport>(
      std::string(reinterpret_cast<const char*>(data) + 1, size - 1), chunk);
  boost::asio::co_spawn(io, server->ServeConnection(transport), boost::asio::detached);
  io.run();
  return 0;
}
