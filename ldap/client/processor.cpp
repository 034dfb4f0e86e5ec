// The processor: the only writer of requests, and of the request table (which
// the reader, on the same strand, reads to route responses).
#include <chrono>

#include "ldap/client/detail/conn_state.h"

namespace ldap {

namespace {
// Requests waiting in the inbox are written together, up to this many octets.
constexpr size_t maxCoalescedWrite = 64 * 1024;
constexpr auto closingWriteTime = std::chrono::milliseconds(100);
}  // namespace

asio::awaitable<void> Conn::writeRequests(std::string& pending) {
  // Once closing, what is left (an unbind) gets a short while, not forever.
  std::optional<asio::steady_timer> deadline;
  if (closing_.load()) {
    deadline.emplace(s_->strand, closingWriteTime);
    deadline->async_wait([weak = weak_from_this()](error_code ec) {
      auto c = weak.lock();
      error_code ignored;
      if (!ec && c && c->s_->writing) c->s_->socket.cancel(ignored);
    });
  }
  s_->writing = true;
  auto [ec, n] = co_await writeAll(*s_, asio::buffer(pending));
  s_->writing = false;
  // The requests stay registered: their callers wait for the connection to end.
  if (ec) Debug.Printf("Error Sending Message: {}", ec.message());
  pending.clear();
}

void Conn::registerRequest(uint64_t messageID, const ResponseQueuePtr& queue) {
  auto [it, inserted] = s_->results.try_emplace(messageID, queue);
  if (!inserted) {
    // A reused ID: the earlier caller would otherwise wait forever.
    (void)it->second->responses.try_send(error_code{}, std::string());
    it->second = queue;
  }
}

void Conn::forgetRequest(uint64_t messageID) {
  Debug.Printf("Finished message {}", messageID);
  s_->results.erase(messageID);
}

void Conn::forgetFinished() {
  if (!s_->anyFinished.load(std::memory_order_acquire)) return;
  // Two lists that trade places keep their room: no allocation per request.
  std::vector<uint64_t>& finished = s_->forgetting;
  {
    std::lock_guard lock(s_->finishedMutex);
    finished.swap(s_->finished);
    s_->anyFinished.store(false, std::memory_order_relaxed);
  }
  for (uint64_t id : finished) forgetRequest(id);
  finished.clear();
}

asio::awaitable<void> Conn::processMessages() {
  auto self = shared_from_this();
  state& s = *s_;
  std::string pending;  // encodings of registered requests not yet written
  for (bool running = true; running;) {
    messagePacket message;
    bool taken = s.inbox.try_receive(
        [&message](error_code, messagePacket m) { message = std::move(m); });
    if (!taken) {
      if (!pending.empty()) co_await writeRequests(pending);
      s.processorWaiting = true;
      auto [ec, m] = co_await s.inbox.async_receive(useTuple);
      s.processorWaiting = false;
      if (ec) {
        Debug.Printf("Shutting down - message channel is closed");
        break;
      }
      message = std::move(m);
    }
    if (s.oneThread && !std::holds_alternative<messagePacket::quit>(message.What)) --s.inboxEntries;
    forgetFinished();
    // Not std::visit: two of the branches wait.
    if (std::holds_alternative<messagePacket::quit>(message.What)) {
      Debug.Printf("Shutting down - quit message received");
      running = false;
    } else if (auto* request = std::get_if<messagePacket::request>(&message.What)) {
      if (request->Channel) {
        Debug.Printf("Sending message {}", request->MessageID);
        registerRequest(request->MessageID, request->Channel);
      }
      pending += request->Encoded;
      if (pending.size() >= maxCoalescedWrite) co_await writeRequests(pending);
    } else if (auto* upgrade = std::get_if<messagePacket::startTLS>(&message.What)) {
      if (!pending.empty()) co_await writeRequests(pending);
      co_await upgradeStream(upgrade->Upgrade);
    }
  }
  // An unbind submitted just before Close still goes out.
  if (!pending.empty()) co_await writeRequests(pending);

  for (auto& [id, queue] : s.results) {
    Debug.Printf("Closing channel for MessageID {}", id);
    (void)queue->responses.try_send(error_code{}, std::string());
  }
  s.results.clear();
  processorEnded_ = true;
  (void)s.confirm.try_send(error_code{});
}

}  // namespace ldap
