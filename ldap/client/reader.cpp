// The reader: the only task that reads from the socket. It hands each whole
// message straight to the queue of its request; it runs on the strand of the
// processor, which registers the requests, so the table needs no lock.
#include "ber/print.h"
#include "ldap/client/detail/conn_state.h"

namespace ldap {

Conn::readerStep Conn::deliverMessages(std::string_view octets, size_t& used) {
  state& s = *s_;
  for (;;) {
    auto framed = frameMessage(octets.substr(used), s.buffer.maxSize());
    if (!framed) {
      Debug.Printf("reader: {}", framed.error().Message);
      return readerStep::stop;
    }
    if (framed->empty()) return readerStep::readMore;
    const std::string_view message = *framed;
    auto element = ber::ReadElement(message);
    if (!element) {
      Debug.Printf("reader: {}", element.error().Message);
      return readerStep::stop;
    }
    auto id = messageIDOf(*element);
    if (!id) {
      // Cannot be routed to anyone: the stream is no longer trustworthy.
      Debug.Printf("reader: {}", "message without a message ID");
      return readerStep::stop;
    }
    used += message.size();
    if (closing_.load()) return readerStep::stop;
    forgetFinished();
    Debug.Printf("Receiving message {}", *id);
    if (auto it = s.results.find(*id); it != s.results.end()) {
      // Unbounded: a slow caller holds up only itself.
      (void)it->second->responses.try_send(error_code{}, std::string(message));
    } else {
      Logf("Received unexpected message {}", *id);
      if (auto packet = ber::DecodePacket(message)) ber::PrintPacket(**packet);
    }
    // After a StartTLS response nothing more may be read until the stream has
    // been switched (or the upgrade refused): the next octets may be TLS records.
    if (*id != 0 && *id == startTLSID_.load()) return readerStep::pause;
  }
}

asio::awaitable<void> Conn::reader() {
  auto self = shared_from_this();
  state& s = *s_;
  for (;;) {
    size_t used = 0;
    const readerStep step = deliverMessages(s.buffer.held(), used);
    s.buffer.consume(used);
    if (step == readerStep::stop) break;
    if (step == readerStep::pause) {
      auto [ec] = co_await s.resume.async_receive(useTuple);
      if (ec || closing_.load()) break;
      continue;
    }
    error_code ec;
    if (s.tls) {
      // A TLS stream may have a record of its own buffered already: it is read
      // into the buffer itself.
      auto [readError, n] = co_await readSome(s, s.buffer.prepare());
      ec = readError;
      if (!ec) s.buffer.commit(n);
    } else {
      s.buffer.release();
      std::tie(ec, std::ignore) = co_await receivePlain(s);
    }
    if (ec) {
      Debug.Printf("reader: {}", ec.message());
      break;
    }
  }
  co_await Close();
}

}  // namespace ldap
