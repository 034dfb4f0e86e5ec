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
  // Set after a read that followed a wait and handed on a message: the next
  // response is often in already (a search's done message right behind its
  // entry), and one more read before waiting saves the wait's trip through the
  // event loop. Only one: a server that keeps sending does not keep the thread.
  bool readBeforeWaiting = false;
  for (;;) {
    size_t used = 0;
    readerStep step = deliverMessages(s.buffer.held(), used);
    s.buffer.consume(used);
    if (step == readerStep::readMore && s.buffer.empty() && !s.tls) {
      // A plain stream waits for data before it needs any memory (a TLS stream
      // may have a record of its own buffered already), then reads into the
      // thread's scratch space and keeps only what is left of a split message.
      s.buffer.release();
      const bool waited = !readBeforeWaiting;
      readBeforeWaiting = false;
      if (waited) {
        auto [waitError] = co_await s.socket.async_wait(tcp::socket::wait_read, useTuple);
        if (waitError) {
          Debug.Printf("reader: {}", waitError.message());
          break;
        }
      }
      error_code ec;
      if (!s.socket.non_blocking()) s.socket.non_blocking(true, ec);
      std::span<char> scratch = scratchSpace();
      const size_t n = ec ? 0 : s.socket.read_some(asio::buffer(scratch.data(), scratch.size()), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
      if (ec) {
        Debug.Printf("reader: {}", ec.message());
        break;
      }
      const std::string_view received(scratch.data(), n);
      used = 0;
      step = deliverMessages(received, used);
      if (step != readerStep::stop) s.buffer.append(received.substr(used));
      readBeforeWaiting = waited && used > 0;
    }
    if (step == readerStep::stop) break;
    if (step == readerStep::pause) {
      auto [ec] = co_await s.resume.async_receive(useTuple);
      if (ec || closing_.load()) break;
      continue;
    }
    if (!s.buffer.empty() || s.tls) {
      auto [ec, n] = co_await readSome(s, s.buffer.prepare());
      if (ec) {
        Debug.Printf("reader: {}", ec.message());
        break;
      }
      s.buffer.commit(n);
    }
  }
  co_await Close();
}

}  // namespace ldap
