// The reader: the only task that reads from the socket.
#include "ldap/client/detail/conn_state.h"
#include "ldap/client/detail/describe.h"

namespace ldap {

asio::awaitable<void> Conn::reader() {
  auto self = shared_from_this();
  state& s = *s_;
  for (;;) {
    auto taken = s.buffer.take();
    if (!taken) {
      Debug.Printf("reader: {}", taken.error().Message);
      break;
    }
    ber::PacketPtr packet = std::move(*taken);
    if (!packet) {
      // Plain streams wait for data before holding a buffer (a TLS stream may
      // have a record of its own buffered already).
      if (s.buffer.empty() && !s.tls) {
        s.buffer.release();
        auto [waitError] = co_await s.socket.async_wait(tcp::socket::wait_read, useTuple);
        if (waitError) {
          Debug.Printf("reader: {}", waitError.message());
          break;
        }
      }
      auto [ec, n] = co_await readSome(s, s.buffer.prepare());
      if (ec) {
        Debug.Printf("reader: {}", ec.message());
        break;
      }
      s.buffer.commit(n);
      continue;
    }
    (void)addLDAPDescriptions(*packet);
    auto id = messageIDOf(*packet);
    if (!id) {
      // Cannot be routed to anyone: the stream is no longer trustworthy.
      Debug.Printf("reader: {}", "message without a message ID");
      break;
    }
    // After a StartTLS response nothing more may be read until the stream has
    // been switched (or the upgrade refused): the next octets may be TLS records.
    bool pauseForTLS = *id != 0 && *id == startTLSID_.load();
    messagePacket response{messagePacket::response{*id, packet}};
    if (!co_await sendProcessMessage(std::move(response))) break;
    if (pauseForTLS) {
      auto [ec] = co_await s.resume.async_receive(useTuple);
      if (ec || closing_.load()) break;
    }
  }
  co_await Close();
}

}  // namespace ldap
