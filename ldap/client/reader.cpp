// The reader: the only task that reads from the stream. It checks each whole
// message once and hands it to the queue of its request; it runs on the
// connection's executor, like everything that touches the table.
#include <cstring>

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
    // Copied before it is checked, so that the view handed on points into the
    // copy: the request reads it without a second check.
    received response;
    response.octets.reset(new char[framed->size()]);
    std::memcpy(response.octets.get(), framed->data(), framed->size());
    auto element = ber::ReadElement(std::string_view(response.octets.get(), framed->size()));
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
    used += framed->size();
    if (closing_.load()) return readerStep::stop;
    Debug.Printf("Receiving message {}", *id);
    response.message = *element;
    if (auto it = s.results.find(*id); it != s.results.end()) {
      (void)it->second->responses.try_send(error_code{}, std::move(response));
    } else {
      Logf("Received unexpected message {}", *id);
      if (auto packet = ber::DecodePacket(element->Encoding())) ber::PrintPacket(**packet);
    }
    // After a StartTLS response nothing more may be read until the stream has
    // been switched (or the upgrade refused): the next octets may be TLS records.
    if (*id != 0 && *id == startTLSID_) return readerStep::pause;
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
    s.buffer.release();
    auto [ec, n] = co_await s.stream.Receive(s.receiver);
    if (ec) {
      Debug.Printf("reader: {}", ec.message());
      break;
    }
  }
  co_await close();
}

}  // namespace ldap
