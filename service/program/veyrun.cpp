// The veyrun program: reads the configuration, starts the web status API when
// asked, and serves LDAP or LDAPS from the configured backend until serving
// fails or SIGTERM/SIGINT stops it; SIGHUP reloads the configuration.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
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
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>

#include "ldap/server/server.h"
#include "logging/line_sink.h"
#include "logging/logging.h"
#include "logging/stderr_style.h"
#include "service/config/command_line.h"
#include "service/config/do_config.h"
#include "service/config/s3_watch.h"
#include "service/config/secret_files.h"
#include "service/config_backend/reloadable_backend.h"
#include "service/program/check_config.h"
#include "service/program/frontend_limits.h"
#include "service/program/memory_release.h"
#include "service/program/notify.h"
#include "service/program/reload.h"
#include "service/program/reload_refusals.h"
#include "service/proxy/backend_health.h"
#include "service/proxy/ldap_handler.h"
#include "service/statistics/metrics_export.h"
#include "service/statistics/service_maps.h"
#include "stats/stats.h"
#include "webapi/webapi.h"
#include "net/use_tuple.h"

namespace veyrun {
namespace {

// Standard error with the NOTICE threshold; colour only on a terminal, and the
// priority prefix when the journal reads it.
void initLogging() {
  log.SetDebug(false);
  const char* journal = std::getenv("JOURNAL_STREAM");
  const logging::StderrStyle style = logging::DetectStderrStyle(
      2, journal ? std::optional<std::string_view>(journal) : std::nullopt);
  log.SetColor(style.Color);
  log.SetPriorityPrefix(style.PriorityPrefix);
  // Never destroyed: a connection's thread may still log while the process exits.
  static auto* const libraryLines = new logging::LoggerLineSink(log);
  logging::InstallLineSink(libraryLines);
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

// Operations in progress when a stop begins get this long to answer.
constexpr auto stopGrace = std::chrono::seconds(10);

// The configuration as start-up reads it, with the refusal of secrets that
// every user can read.
base::Expected<config, std::string> readConfig(const CommandLine& options) {
  auto cfg = LoadConfig(options, ProcessGetenv);
  if (!cfg) return cfg;
  LogConfigWarnings(*cfg);
  if (auto checked = CheckSecretFiles(*cfg, IsS3Location(options.Config) ? "" : options.Config); !checked)
    return tl::unexpected(checked.error());
  return cfg;
}

// What the main context does besides serving: signals, readiness, reloads.
struct lifecycle {
  boost::asio::io_context& io;
  ldap::Server& server;
  configReloader& reloader;
  boost::asio::thread_pool& reloads;  // one thread: reloads block on files and S3
  std::atomic<bool>& serving;
  bool stopping = false;
  bool stopped = false;  // every connection has ended
  bool listenEnded = false;
};

boost::asio::awaitable<void> handleSignals(lifecycle& life, boost::asio::signal_set& signals) {
  for (;;) {
    auto [ec, signal] = co_await signals.async_wait(net::useTuple);
    if (ec) co_return;
    if (signal == SIGHUP) {
      log.Notice("SIGHUP: reloading the configuration");
      boost::asio::post(life.reloads, [&reloader = life.reloader] { (void)reloader.Reload(); });
      continue;
    }
    // A second signal during the stop is ignored: the stop is already bounded.
    log.Notice("{}: stopping; operations in progress have {} s to finish",
               signal == SIGINT ? "SIGINT" : "SIGTERM", stopGrace.count());
    life.serving = false;
    life.stopping = true;
    NotifyServiceManager("STOPPING=1");
    co_await life.server.Shutdown(stopGrace);
    life.stopped = true;
    // The serving call's own return stops the context once its accept is undone:
    // a pending accept holds a socket of a worker's context.
    if (life.listenEnded) life.io.stop();
    co_return;
  }
}

// The counts of collapsed WARNING lines a flood that stopped left behind,
// looked for each second so that none waits much longer than its 10 s.
boost::asio::awaitable<void> writeHeldBackLines() {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    timer.expires_after(std::chrono::seconds(1));
    if (auto [ec] = co_await timer.async_wait(net::useTuple); ec) co_return;
    log.WriteHeldBack();
  }
}

// Runs the serving call, the web API and the signal handling on this thread,
// with the connections on worker threads of their own (one per core), and
// returns what the serving call returned.
// What an admin most likely has to change when the listener could not be opened.
std::string listenHint(std::string_view failure) {
  if (failure.find("bind: Permission denied") == std::string_view::npos) return {};
  return " (a port below 1024 needs CAP_NET_BIND_SERVICE: the veyrun.service unit grants it with "
         "AmbientCapabilities=CAP_NET_BIND_SERVICE; started by hand, use a port from 1024 up)";
}

ldap::Status serve(lifecycle& life, boost::asio::signal_set& signals, const configFrontend& fe) {
  boost::asio::io_context& io = life.io;
  std::optional<ldap::Status> result;
  auto done = [&life, &result](std::exception_ptr ep, ldap::Status status) {
    if (ep) {
      try {
        std::rethrow_exception(ep);
      } catch (const std::exception& e) {
        status = tl::unexpected(ldap::Error::Plain(e.what()));
      }
    }
    result = std::move(status);
    life.listenEnded = true;
    // A stop waits for the connections to end first.
    if (!life.stopping || life.stopped) life.io.stop();
  };
  // READY=1 once the listener is open (the web API's is bound before serving
  // starts), unless a stop has begun meanwhile.
  life.server.OnListening = [&life, &fe] {
    log.Notice("Frontend {} server listening on {}", fe.TLS ? "LDAPS" : "LDAP", fe.Listen);
    if (life.stopping) return;
    life.serving = true;
    NotifyServiceManager("READY=1");
  };
  boost::asio::co_spawn(io, handleSignals(life, signals), boost::asio::detached);
  boost::asio::co_spawn(io, writeHeldBackLines(), boost::asio::detached);
  if (fe.TLS)
    boost::asio::co_spawn(io, life.server.ListenAndServeTLS(fe.Listen, fe.Cert, fe.Key), done);
  else
    boost::asio::co_spawn(io, life.server.ListenAndServe(fe.Listen), done);

  life.server.ServeOnWorkers(serviceThreads());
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

// Watches an S3 configuration when [Backend] Reload asks for it.
std::unique_ptr<s3ChangeWatcher> watchS3(const CommandLine& options, const config& cfg,
                                         configReloader& reloader) {
  if (!IsS3Location(options.Config) || cfg.Backend.Reload == 0) return nullptr;
  auto source = ResolveS3Source(options, ProcessGetenv);
  if (!source) return nullptr;  // start-up has just used the same settings
  auto fetch = [s = *source] {
    return FetchS3ETag(s.Endpoint, s.Region, s.Credentials, s.Location);
  };
  return std::make_unique<s3ChangeWatcher>(
      std::chrono::seconds(std::min<uint64_t>(cfg.Backend.Reload, 86400 * 365)), fetch,
      [&reloader] { (void)reloader.Reload(); });
}

int run(int argc, char** argv) {
  // Package initialisation: the three statistics maps exist before anything else.
  InitStats();
  initLogging();
  // A peer that goes away mid-write must not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  CommandLine given = ParseCommandLineOrExit(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  if (given.Check) return CheckConfiguration(given);
  auto started = doConfig(std::move(given));
  if (!started) log.Fatalf("Configuration file error: {}", started.error());
  const CommandLine& options = started->Options;
  if (auto checked = CheckSecretFiles(started->Config, IsS3Location(options.Config) ? "" : options.Config);
      !checked)
    log.Fatalf("{}", checked.error());
  WarnLockoutRisks(started->Config);
  // Read-only from here on; the web API keeps a reference to it. A reload
  // replaces only what the backend answers from.
  const config& cfg = started->Config;
  if (cfg.Syslog) enableSyslog();
  stats_general().SetString("version", std::string(version));

  boost::asio::io_context io;
  // From here on the signals are queued for the serving loop instead of ending
  // the process.
  boost::asio::signal_set signals(io, SIGTERM, SIGINT, SIGHUP);
  std::atomic<bool> serving{false};
  std::shared_ptr<const backendHealth> health;  // null: healthy whenever serving
  if (cfg.API.Enabled) {
    log.Debug("Web API enabled");
    RunAPI({.Cert = cfg.API.Cert, .Key = cfg.API.Key, .Listen = cfg.API.Listen,
            .SecretToken = cfg.API.SecretToken, .TLS = cfg.API.TLS,
            .HealthCheckOpen = cfg.API.HealthCheckOpen, .MetricsOpen = cfg.API.MetricsOpen,
            .TLSMinVersion = cfg.Frontend.TLSMinVersion},
           io, {},
           [&serving, &health] { return serving.load() && (!health || health->Healthy()); });
  }

  auto server = ldap::NewServer(io);
  server->EnforceLDAP = true;
  server->Debug = cfg.Debug;
  server->MaxMessageSize =
      static_cast<size_t>(std::min<uint64_t>(cfg.Frontend.MaxMessageSize, SIZE_MAX));
  server->Limits = ConfiguredLimits(cfg.Frontend);
  server->TLSMinVersion = cfg.Frontend.TLSMinVersion;
  server->MemoryFreed = ReleaseFreedMemory;
  server->RequireTLS = cfg.Frontend.RequireTLS;
  server->Throttle = ConfiguredThrottle(cfg.Frontend);
  server->TimeInto(BindLatency(), SearchLatency());
  ExportServiceMetrics(std::string(version), cfg.Backend.Datastore);
  // Read by the web API on the main context, which stops before the server goes.
  stats::AddMetrics([s = server.get()](stats::MetricsWriter& out) {
    out.Family("veyrun_open_connections", "gauge", "LDAP client connections being served.");
    out.Sample("veyrun_open_connections", {}, static_cast<double>(s->OpenConnections()));
    if (!s->Throttle) return;
    const auto throttled = s->Throttle->ThrottledNow();
    out.Family("veyrun_bind_throttles_active", "gauge",
               "Bind names with their client address, and addresses alone, whose binds are refused now.");
    out.Sample("veyrun_bind_throttles_active", {{"by", "name_and_address"}}, static_cast<double>(throttled.Pairs));
    out.Sample("veyrun_bind_throttles_active", {{"by", "address"}}, static_cast<double>(throttled.Addresses));
  });

  std::shared_ptr<reloadableConfigBackend> configBackend;
  if (cfg.Backend.Datastore == "config") {
    // The users are most of a large configuration: the backend holds the only
    // copy. Nothing else reads them, and a reload takes them from the new file.
    std::vector<configUser> users;
    users.swap(started->Config.Users);
    config entries = cfg;
    entries.Users = std::move(users);
    configBackend = std::make_shared<reloadableConfigBackend>(std::move(entries));
    // Parsing and building left much freed memory between the entries.
    ReleaseFreedMemory();
    registerBackend(*server, configBackend);
    server->CheckSessionsWith(configBackend);
  } else if (cfg.Backend.Datastore == "ldap") {
    auto proxy = ldapHandler::newLdapHandler(cfg, io);
    registerBackend(*server, proxy);
    health = proxy;
    // Weak: the registry outlives run(), and the handler must end with it.
    stats::AddMetrics([weak = std::weak_ptr(proxy)](stats::MetricsWriter& out) {
      if (auto p = weak.lock()) WriteUpstreamMetrics(p->Servers(), out);
    });
  } else {
    log.Fatalf("The {} backend is not part of this build", cfg.Backend.Datastore);
  }
  log.Notice("Using {} backend", cfg.Backend.Datastore);

  // A plain listener with a certificate offers StartTLS.
  if (!cfg.Frontend.TLS && !cfg.Frontend.Cert.empty() && !cfg.Frontend.Key.empty()) {
    if (auto offered = server->OfferStartTLS(cfg.Frontend.Cert, cfg.Frontend.Key); !offered)
      log.Fatalf("StartTLS: {}", offered.error().Text());
  }

  configReloader reloader([&options] { return readConfig(options); }, configBackend.get(), cfg);
  // Names and passwords may have changed: past failures say nothing about the new ones.
  reloader.Reloaded = [throttle = server->Throttle] { throttle->Clear(); };
  boost::asio::thread_pool reloads(1);
  auto watcher = watchS3(options, cfg, reloader);

  lifecycle life{io, *server, reloader, reloads, serving};
  ldap::Status served = serve(life, signals, cfg.Frontend);
  if (!served) log.Fatalf("LDAP Server Failed: {}{}", served.error().Text(), listenHint(served.error().Text()));
  watcher.reset();
  reloads.join();
  // A normal stop: not an alert in the journal.
  log.Notice("AP exit");
  return 0;
}

}  // namespace
}  // namespace veyrun

int main(int argc, char** argv) { return veyrun::run(argc, argv); }
