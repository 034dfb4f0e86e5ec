// The request life on the connection's executor: registering a request in the
// table of outstanding requests, writing it, taking its responses, forgetting it.
#include <boost/asio/detached.hpp>

#include "ldap/client/detail/conn_state.h"
#include "ldap/client/detail/describe.h"
#include "ldap/client/detail/requests.h"

namespace ldap {

std::optional<uint64_t> messageIDOf(const ber::Packet& message) {
  const ber::Packet* id = childAt(message, 0);
  if (id == nullptr) return std::nullopt;
  const uint64_t* value = ber::AsUint(*id);
  if (value == nullptr) return std::nullopt;
  return *value;
}

std::optional<uint64_t> messageIDOf(const ber::Element& message) {
  std::array<ber::Element, 1> first;
  if (message.Children(first) == 0) return std::nullopt;
  return first[0].Uint();
}

ResponseQueuePtr Conn::responseQueue() {
  state& s = *s_;
  // The last request's queue, once nobody else holds it: a request then costs
  // no queue of its own.
  if (s.spareQueue && s.spareQueue.use_count() == 1) {
    // Whatever its last request left unread is no one's any more.
    while (s.spareQueue->responses.try_receive([](error_code, received) {})) {
    }
    s.spareQueue->ended = false;
    return s.spareQueue;
  }
  s.spareQueue = std::make_shared<ResponseQueue>(s.executor);
  return s.spareQueue;
}

Result<ResponseQueuePtr> Conn::send(uint64_t messageID, std::string message) {
  state& s = *s_;
  if (closing_.load()) return unexpected(connectionClosed());
  auto queue = responseQueue();
  Debug.Printf("Sending message {}", messageID);
  auto [it, inserted] = s.results.try_emplace(messageID, queue);
  if (!inserted) {
    // A reused ID: the earlier caller would otherwise wait forever.
    (void)it->second->responses.try_send(error_code{}, received{});
    it->second = queue;
  }
  if (s.writing) {
    // Written in order, behind what waits for the socket already.
    s.pending += message;
    return queue;
  }
  error_code ec;
  const size_t written = s.stream.WriteNow(asio::buffer(message), ec);
  if (ec) {
    // The request stays registered: its caller waits for the connection to end.
    Debug.Printf("Error Sending Message: {}", ec.message());
    return queue;
  }
  if (written == message.size()) return queue;
  message.erase(0, written);
  s.pending = std::move(message);
  s.writing = true;
  asio::co_spawn(s.executor, writePending(), asio::detached);
  return queue;
}

Result<ResponseQueuePtr> Conn::send(const ber::Packet& message) {
  auto id = messageIDOf(message);
  if (!id) return unexpected(Error::New(ResultNetwork, "ldap: request without a message ID"));
  return send(*id, message.Bytes());
}

asio::awaitable<void> Conn::writePending() {
  auto self = shared_from_this();
  state& s = *s_;
  std::string writing;
  while (!s.pending.empty()) {
    writing.clear();
    writing.swap(s.pending);
    if (error_code ec = co_await s.stream.Write(asio::buffer(writing)); ec) {
      // The requests stay registered: their callers wait for the connection to end.
      Debug.Printf("Error Sending Message: {}", ec.message());
      s.pending.clear();
    }
  }
  s.writing = false;
  if (closing_.load()) (void)s.writerIdle.try_send(error_code{});
}

bool Conn::tryReceive(ResponseQueue& queue, received& response) {
  response = received{};
  if (queue.ended) return true;
  if (!queue.responses.try_receive([&response](error_code, received r) { response = std::move(r); }))
    return false;
  if (response.ended()) queue.ended = true;
  return true;
}

asio::awaitable<Conn::received> Conn::receive(ResponseQueue& queue) {
  received response;
  if (tryReceive(queue, response)) co_return response;
  auto [ec, r] = co_await queue.responses.async_receive(useTuple);
  if (!ec) response = std::move(r);
  if (response.ended()) queue.ended = true;
  co_return response;
}

void Conn::forget(uint64_t messageID) {
  if (closing_.load()) return;  // the end forgets every request
  Debug.Printf("Finished message {}", messageID);
  s_->results.erase(messageID);
}

asio::awaitable<Result<ResponseQueuePtr>> Conn::sendMessage(ber::PacketPtr packet) {
  auto sendOnExecutor = [](Conn& conn, ber::PacketPtr message) -> awaitable<Result<ResponseQueuePtr>> {
    co_return conn.send(*message);
  };
  return onExecutor(sendOnExecutor(*this, std::move(packet)));
}

asio::awaitable<void> Conn::finishMessage(uint64_t messageID) {
  auto forgetOnExecutor = [](Conn& conn, uint64_t id) -> awaitable<void> {
    conn.forget(id);
    co_return;
  };
  return onExecutor(forgetOnExecutor(*this, messageID));
}

asio::awaitable<Result<Conn::received>> Conn::exchange(ber::PacketPtr operation, std::string_view what,
                                                       std::string_view lost) {
  uint64_t id = nextMessageID();
  auto packet = newRequestEnvelope(id);
  packet->AppendChild(std::move(operation));
  debugRequest(Debug, *packet);
  auto watch = watchOperation();
  auto queue = send(*packet);
  if (!queue) co_return unexpected(queue.error());
  received response = co_await receive(**queue);
  forget(id);
  if (response.ended()) {
    if (watch.expired())
      co_return unexpected(Error::New(ResultNetwork, fmt::format("ldap: {} timed out", what)));
    co_return unexpected(Error::New(ResultNetwork, std::string(lost)));
  }
  if (auto described = debugResponse(Debug, response.message.Encoding()); !described)
    co_return unexpected(described.error());
  co_return response;
}

}  // namespace ldap
