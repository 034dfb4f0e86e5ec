#pragma once
// One client connection as the server's handlers see it: an identity and the
// transport it writes its replies to.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "ber/packet.h"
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

// Writes one complete message in one write. A failure is logged as
// "Error Sending Message: %s" and returned.
boost::asio::awaitable<Status> sendPacket(Connection& conn, const ber::Packet& packet);
// The same for a message already encoded.
boost::asio::awaitable<Status> sendBytes(Connection& conn, std::string_view message);

// A response of the given application tag with a result code, an empty matched
// DN and `message` as the diagnostic message (used for the extended response).
[[nodiscard]] ber::PacketPtr encodeLDAPResponse(uint64_t messageID, uint8_t responseType,
                                                uint64_t ldapResultCode, std::string_view message);

}  // namespace ldap
