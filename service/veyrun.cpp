// The veyrun program: reads the configuration, starts the web status API when
// asked, and serves LDAP or LDAPS from the configured backend until serving fails.
#include <algorithm>
#include <csignal>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#ifdef __linux__
#include <sched.h>
#endif

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "ldap/server/server.h"
#include "logging/logging.h"
#include "service/command_line.h"
#include "service/config_handler.h"
#include "service/do_config.h"
#include "service/frontend_limits.h"
#include "service/ldap_handler.h"
#include "service/service_maps.h"
#include "stats/stats.h"
#include "webapi/webapi.h"

namespace veyrun {
namespace {

// Standard error with the coloured line format and the NOTICE threshold.
void initLogging() {
  log.SetDebug(false);
  log.SetColor(true);
}

// Standard error plus the system log, plain lines; the threshold carries over.
void enableSyslog() {
  if (auto enabled = log.EnableSyslog(); !enabled) log.Fatalf("{}", enabled.error());
  log.Debug("Syslog enabled");
}

// One thread per core the process may run on: more threads than cores (as when
// pinned with taskset) only add context switches between them.
unsigned serviceThreads() {
#ifdef __linux__
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
    return static_cast<unsigned>(CPU_COUNT(&set));
#endif
  return std::max(1u, std::thread::hardware_concurrency());
}

// Runs the serving call and the web API on this thread, with the connections on
// worker threads of their own (one per core), and returns what the serving call
// returned.
ldap::Status serve(boost::asio::io_context& io, ldap::Server& server, const configFrontend& fe) {
  std::optional<ldap::Status> result;
  auto done = [&io, &result](std::exception_ptr ep, ldap::Status status) {
    if (ep) {
      try {
        std::rethrow_exception(ep);
      } catch (const std::exception& e) {
        status = tl::unexpected(ldap::Error::Plain(e.what()));
      }
    }
    result = std::move(status);
    io.stop();
  };
  if (fe.TLS)
    boost::asio::co_spawn(io, server.ListenAndServeTLS(fe.Listen, fe.Cert, fe.Key), done);
  else
    boost::asio::co_spawn(io, server.ListenAndServe(fe.Listen), done);

  server.ServeOnWorkers(serviceThreads());
  io.run();
  return result.value_or(ldap::Status{ldap::Ok{}});
}

template <class Backend>
void registerBackend(ldap::Server& server, const std::shared_ptr<Backend>& backend) {
  server.BindFunc("", backend);
  server.SearchFunc("", backend);
  server.CloseFunc("", backend);
  if constexpr (std::is_base_of_v<ldap::Comparer, Backend>) server.CompareFunc("", backend);
}

int run(int argc, char** argv) {
  // Package initialisation: the three statistics maps exist before anything else.
  InitStats();
  initLogging();
  // A peer that goes away mid-write must not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  auto loaded = doConfig(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  if (!loaded) log.Fatalf("Configuration file error: {}", loaded.error());
  // Read-only from here on; the backends and the web API keep references to it.
  const config& cfg = *loaded;
  if (cfg.Syslog) enableSyslog();
  stats_general().SetString("version", std::string(version));

  boost::asio::io_context io;
  if (cfg.API.Enabled) {
    log.Debug("Web API enabled");
    RunAPI({.Cert = cfg.API.Cert, .Key = cfg.API.Key, .Listen = cfg.API.Listen,
            .SecretToken = cfg.API.SecretToken, .TLS = cfg.API.TLS},
           io);
  }

  auto server = ldap::NewServer(io);
  server->EnforceLDAP = true;
  server->Debug = cfg.Debug;
  server->MaxMessageSize =
      static_cast<size_t>(std::min<uint64_t>(cfg.Frontend.MaxMessageSize, SIZE_MAX));
  bool lowered = false;
  const uint64_t descriptors = RaiseDescriptorLimit();
  server->Limits = FrontendLimits(cfg.Frontend, descriptors, lowered);
  if (lowered)
    log.Warning("MaxConnections lowered to {} to fit the limit of {} open files",
                server->Limits.MaxConnections, descriptors);

  if (cfg.Backend.Datastore == "config") {
    registerBackend(*server, std::make_shared<configHandler>(cfg));
  } else if (cfg.Backend.Datastore == "ldap") {
    registerBackend(*server, ldapHandler::newLdapHandler(cfg, io));
  } else {
    log.Fatalf("The {} backend is not part of this build", cfg.Backend.Datastore);
  }
  log.Notice("Using {} backend", cfg.Backend.Datastore);

  // A plain listener with a certificate offers StartTLS.
  if (!cfg.Frontend.TLS && !cfg.Frontend.Cert.empty() && !cfg.Frontend.Key.empty()) {
    if (auto offered = server->OfferStartTLS(cfg.Frontend.Cert, cfg.Frontend.Key); !offered)
      log.Fatalf("StartTLS: {}", offered.error().Text());
  }
  if (cfg.Frontend.TLS)
    log.Notice("Frontend LDAPS server listening on {}", cfg.Frontend.Listen);
  else
    log.Notice("Frontend LDAP server listening on {}", cfg.Frontend.Listen);
  ldap::Status served = serve(io, *server, cfg.Frontend);
  if (!served) log.Fatalf("LDAP Server Failed: {}", served.error().Text());
  log.Critical("AP exit");
  return 0;
}

}  // namespace
}  // namespace veyrun

int main(int argc, char** argv) { return veyrun::run(argc, argv); }
