/*
 * Queues the serving coroutine on io, starts the workers, then runs io until the completion
 * handler has stored a status and stopped the context.
 */
#include "tests/support/run_server.h"

#include <exception>
#include <optional>

#include <boost/asio/co_spawn.hpp>

namespace testsupport {

ldap::Status RunServer(ldap::Server& server, boost::asio::io_context& io, std::string listen,
                       std::string certFile, std::string keyFile, unsigned threads) {
  std::optional<ldap::Status> result;
  auto done = [&io, &result](std::exception_ptr e, ldap::Status status) {
    result = e ? ldap::Status(ldap::unexpected(ldap::Error::Plain("serving failed"))) : std::move(status);
    // Makes io.run() below return even if other work is still pending on the context.
    io.stop();
  };
  if (certFile.empty()) {
    boost::asio::co_spawn(io, server.ListenAndServe(std::move(listen)), done);
  } else {
    boost::asio::co_spawn(
        io, server.ListenAndServeTLS(std::move(listen), std::move(certFile), std::move(keyFile)), done);
  }
  server.ServeOnWorkers(threads);
  io.run();
  // result is still empty when io stopped before the serving call completed.
  return result.value_or(ldap::Status(ldap::unexpected(ldap::Error::Plain("serving did not finish"))));
}

}  // namespace testsupport
