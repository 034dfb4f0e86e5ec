// Serves the web API alone, for tests that need it in a process of its own:
//   webapi_test_server LISTEN [--tls CERT KEY] [--token TOKEN] [--servers JSON]
// SIGUSR1 counts one bind request and one success; SIGTERM ends the process.
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

#include "service/statistics/service_maps.h"
#include "stats/stats.h"
#include "webapi/webapi.h"

namespace {

// signals and io live in main() until io.run() returns.
boost::asio::awaitable<void> onSignals(boost::asio::signal_set& signals, boost::asio::io_context& io) {
  for (;;) {
    auto [ec, signal] = co_await signals.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec || signal == SIGTERM) break;
    veyrun::stats_frontend().Add("bind_reqs", 1);
    veyrun::stats_frontend().Add("bind_successes", 1);
  }
  io.stop();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: webapi_test_server LISTEN [--tls CERT KEY] [--token TOKEN] [--servers JSON]\n";
    return 2;
  }
  veyrun::APISettings api;
  api.Listen = argv[1];
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--tls") == 0 && i + 2 < argc) {
      api.TLS = true;
      api.Cert = argv[++i];
      api.Key = argv[++i];
    } else if (std::strcmp(argv[i], "--token") == 0 && i + 1 < argc) {
      api.SecretToken = argv[++i];
    } else if (std::strcmp(argv[i], "--servers") == 0 && i + 1 < argc) {
      veyrun::stats_backend().SetString("servers", argv[++i]);
    }
  }
  veyrun::stats_general().Set("version", veyrun::stats::stringer{"0.1"});

  boost::asio::io_context io;
  boost::asio::signal_set signals(io, SIGUSR1, SIGTERM);
  boost::asio::co_spawn(io, onSignals(signals, io), boost::asio::detached);
  veyrun::RunAPI(api, io);
  std::vector<std::thread> pool;
  for (int i = 0; i < 3; ++i) pool.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
  return 0;
}
