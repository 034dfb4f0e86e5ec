#pragma once
// Serving on the calling thread until serving ends, for the test server program
// and tests that need no control while the server runs.
#include <string>

#include <boost/asio/io_context.hpp>

#include "ldap/server/server.h"

namespace testsupport {

// Serves connections on `threads` worker threads (as with ServeOnWorkers) while
// the calling thread runs io, the context the server was made with, for the
// listener (certFile empty for plain TCP); returns what the serving call
// returns. io is stopped on return.
[[nodiscard]] ldap::Status RunServer(ldap::Server& server, boost::asio::io_context& io,
                                     std::string listen, std::string certFile,
                                     std::string keyFile, unsigned threads);

}  // namespace testsupport
