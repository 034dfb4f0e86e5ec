#pragma once
// A server on the library with the sample in-memory directory, run on its own
// threads for loopback tests: plain TCP or TLS on a free port of 127.0.0.1.
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "ldap/server/server.h"
#include "tests/server/memory_directory.h"

namespace servertest {

class TestServer {
 public:
  struct Options {
    std::string CertFile = {};  // empty: plain TCP
    std::string KeyFile = {};
    bool StartTLS = false;  // a plain listener offering StartTLS with CertFile and KeyFile
    unsigned Threads = 4;  // run the listener (and, without workers, the connections)
    unsigned Workers = 2;  // connections on this many worker threads; 0: on strands
    bool Stats = false;
    ldap::ConnectionLimits Limits = {};
  };
  explicit TestServer(Options options);
  TestServer() : TestServer(Options{}) {}
  // Quits, waits for serving to return and stops the threads.
  ~TestServer();

  [[nodiscard]] uint16_t Port() const { return port_; }
  [[nodiscard]] ldap::Server& Server() { return *server_; }
  // What the serving call returned; waits for it (call Quit first).
  ldap::Status Result();

 private:
  boost::asio::io_context io_;
  std::unique_ptr<ldap::Server> server_;
  std::shared_ptr<MemoryDirectory> directory_ = MemoryDirectory::Sample();
  std::promise<ldap::Status> done_;
  std::shared_future<ldap::Status> result_ = done_.get_future().share();
  void stop();
  std::vector<std::thread> threads_;
  uint16_t port_ = 0;
};

}  // namespace servertest
