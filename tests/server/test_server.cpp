/*
 * Runs an LDAP server with a sample directory inside the test process. The constructor registers
 * the handlers, spawns the serving coroutine, starts the threads and returns once the port is
 * open; stop() undoes this for the destructor and for a failed start. The coroutine's Status
 * passes through one promise to a shared future, which the start-up loop, stop() and Result()
 * read.
 */
#include "tests/server/test_server.h"

#include <chrono>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include "tests/support/port.h"
#include "tests/support/server_stats.h"

namespace servertest {

TestServer::TestServer(Options options) : server_(ldap::NewServer(io_)) {
  server_->EnforceLDAP = true;
  server_->BindFunc("", directory_);
  server_->SearchFunc("", directory_);
  server_->CloseFunc("", directory_);
  if (options.Stats) testsupport::SetStats(*server_, true);
  server_->Limits = options.Limits;
  if (options.Workers > 0) server_->ServeOnWorkers(options.Workers);
  uint16_t port = testsupport::FreePort();
  std::string listen = "127.0.0.1:" + std::to_string(port);
  auto finished = [this](std::exception_ptr, ldap::Status status) {
    done_.set_value(std::move(status));
  };
  if (options.StartTLS) {
    if (!server_->OfferStartTLS(options.CertFile, options.KeyFile))
      throw std::runtime_error("test server cannot offer StartTLS");
    boost::asio::co_spawn(io_, server_->ListenAndServe(listen), finished);
  } else if (options.CertFile.empty()) {
    boost::asio::co_spawn(io_, server_->ListenAndServe(listen), finished);
  } else {
    boost::asio::co_spawn(
        io_, server_->ListenAndServeTLS(listen, options.CertFile, options.KeyFile), finished);
  }
  for (unsigned i = 0; i < options.Threads; ++i)
    threads_.emplace_back([this] {
      // The guard keeps run() from returning while nothing is pending, so the thread stays until
      // io_.stop().
      auto work = boost::asio::make_work_guard(io_);
      io_.run();
    });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (server_->ListeningPort() != port) {
    if (result_.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready ||
        std::chrono::steady_clock::now() > deadline) {
      // A constructor that throws runs no destructor, and destroying a joinable std::thread ends
      // the process, so the threads are joined first.
      stop();
      throw std::runtime_error("test server did not start listening");
    }
  }
  port_ = port;
}

TestServer::~TestServer() { stop(); }

void TestServer::stop() {
  server_->Quit();
  // The threads must still run here: they carry the serving coroutine to its end.
  result_.wait_for(std::chrono::seconds(10));
  io_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

ldap::Status TestServer::Result() { return result_.get(); }

}  // namespace servertest
