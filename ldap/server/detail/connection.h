#pragma once
// One client connection as the server's handlers see it: an identity and the
// transport it writes its replies to.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "ldap/error.h"
#include "ldap/server/handler.h"
#include "ldap/server/transport.h"

namespace ldap {

class Connection final : public ServerConn {
 public:
  explicit Connection(std::shared_ptr<Transport> transport);

  [[nodiscard]] uint64_t ID() const override { return id_; }
  [[nodiscard]] std::string RemoteAddress() const override { return transport_->RemoteAddress(); }
  [[nodiscard]] std::string LocalAddress() const override { return transport_->LocalAddress(); }
  void Close() override { transport_->Close(); }

  [[nodiscard]] Transport& transport() { return *transport_; }

 private:
  uint64_t id_;
  std::shared_ptr<Transport> transport_;
};

// Writes one or more complete messages in one write. A failure is logged as
// "Error Sending Message: %s" and returned.
boost::asio::awaitable<Status> sendBytes(Connection& conn, std::string_view messages);
// The same for a reply; a failure is logged a second time as "sendPacket error %s".
// False when the reply could not be written: the connection then ends.
boost::asio::awaitable<bool> sendReply(Connection& conn, std::string_view messages);

}  // namespace ldap
