// ldap_test_server <listen> [<certFile> <keyFile>] [--threads N]
// Serves the sample in-memory directory until killed; prints "listening on PORT"
// once the listener is open. Raises its file-descriptor limit to the hard limit.
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "ldap/server/server.h"
#include "tests/server/memory_directory.h"
#include "tests/support/run_server.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // hardware_concurrency() may return 0 when the count is unknown, hence the floor of one.
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::string> positional;
  for (size_t i = 0; i < args.size(); ++i) {
    // After a lone listen address, a --threads without a value becomes a second positional and
    // ends in the usage message.
    if (args[i] == "--threads" && i + 1 < args.size()) {
      threads = static_cast<unsigned>(std::atoi(args[++i].c_str()));
    } else {
      positional.push_back(args[i]);
    }
  }
  // One argument serves without TLS and three add the certificate and its key; two would be a
  // certificate without a key.
  if (positional.size() != 1 && positional.size() != 3) {
    std::fprintf(stderr, "usage: ldap_test_server <listen> [<certFile> <keyFile>] [--threads N]\n");
    return 2;
  }
  rlimit limit{};
  // Raising the soft limit up to the hard one needs no privilege. If either call fails, the old
  // limit stays and the server still starts.
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }

  boost::asio::io_context io;
  auto server = ldap::NewServer(io);
  auto directory = servertest::MemoryDirectory::Sample();
  server->EnforceLDAP = true;
  server->BindFunc("", directory);
  server->SearchFunc("", directory);
  server->CloseFunc("", directory);
  server->OnListening = [&server] {
    std::printf("listening on %u\n", server->ListeningPort());
    // Into a pipe, stdout is block-buffered; without the flush a parent process waiting for the
    // port would not see the line.
    std::fflush(stdout);
  };
  ldap::Status status =
      positional.size() == 3
          ? testsupport::RunServer(*server, io, positional[0], positional[1], positional[2], threads)
          : testsupport::RunServer(*server, io, positional[0], "", "", threads);
  if (!status) {
    std::fprintf(stderr, "ldap_test_server: %s\n", status.error().Text().c_str());
    return 1;
  }
  return 0;
}
