// StartTLS (RFC 4511 section 4.14). The response travels like any other; the
// reader pauses after it, and the processor, the only writer, performs the
// handshake, so no octet is read or written on the wrong layer.
#include "ldap/client/detail/conn_state.h"
#include "ldap/client/detail/describe.h"
#include "ldap/client/detail/requests.h"
#include "ldap/ldap.h"

namespace ldap {

namespace {

// Reads the result of an extended response, checking every kind on the way.
std::optional<ResultCodeAndMessage> startTLSResult(const ber::Packet& response) {
  const ber::Packet* op = childAt(response, 1);
  if (op == nullptr) return std::nullopt;
  const ber::Packet* code = childAt(*op, 0);
  if (code == nullptr || ber::AsUint(*code) == nullptr) return std::nullopt;
  ResultCodeAndMessage result{ResultCodeOctet(*ber::AsUint(*code)), {}};
  if (const ber::Packet* message = childAt(*op, 2); message != nullptr && ber::AsString(*message))
    result.Description = *ber::AsString(*message);
  return result;
}

}  // namespace

asio::awaitable<void> Conn::upgradeStream(std::shared_ptr<upgradeRequest> request) {
  state& s = *s_;
  auto fail = [&request](Error e) { (void)request->reply.try_send(error_code{}, std::move(e)); };
  if (!s.buffer.empty()) {
    // Octets sent in the clear after the response could pass for protected ones.
    fail(Error::New(ResultNetwork, "ldap: unexpected data before the TLS handshake"));
    co_return;
  }
  auto context = makeTLSContext(request->config);
  if (!context) {
    fail(context.error());
    co_return;
  }
  auto stream = std::make_unique<asio::ssl::stream<tcp::socket&>>(s.socket, **context);
  auto configured = configureTLSStream(*stream, request->config, s.host);
  if (!configured) {
    fail(configured.error());
    co_return;
  }
  auto [ec] = co_await stream->async_handshake(asio::ssl::stream_base::client, useTuple);
  if (ec) {
    fail(Error::Wrap(ResultNetwork, Error::Plain(fmt::format("tls: handshake: {}", ec.message()))));
    co_return;
  }
  s.tlsContext = *context;
  s.tls = std::move(stream);
  isTLS_ = true;
  (void)request->reply.try_send(error_code{}, std::nullopt);
}

asio::awaitable<Status> Conn::StartTLS(TLSConfig config) {
  uint64_t id = nextMessageID();
  if (isTLS_.load()) co_return unexpected(Error::New(ResultNetwork, "ldap: already encrypted"));
  if (startTLSBusy_.exchange(true))
    co_return unexpected(Error::New(ResultNetwork, "ldap: StartTLS already in progress"));
  auto packet = encodeStartTLSRequest(id);
  debugRequest(Debug, *packet);

  startTLSID_ = id;
  auto queue = co_await sendMessage(packet);
  if (!queue) {
    startTLSID_ = 0;
    startTLSBusy_ = false;
    co_return unexpected(queue.error());
  }
  ber::PacketPtr response = co_await receiveMessage(**queue);
  co_await finishMessage(id);
  startTLSID_ = 0;
  // From here the reader waits for resume (or for the connection to close).
  auto resumeReader = [this] { (void)s_->resume.try_send(error_code{}); };

  Status outcome = Ok{};
  if (!response) {
    outcome = unexpected(Error::New(ResultNetwork, "ldap: could not retrieve response"));
  } else if (auto described = debugResponse(Debug, *response); !described) {
    outcome = unexpected(described.error());
    resumeReader();
  } else {
    auto result = startTLSResult(*response);
    if (!result) {
      outcome = unexpected(invalidPacket());
      resumeReader();
    } else if (result->Code != LDAPResultSuccess) {
      std::string text = "ldap: StartTLS refused";
      if (!result->Description.empty()) text += ": " + result->Description;
      outcome = unexpected(Error::New(result->Code, text));
      resumeReader();
    } else {
      auto upgrade = std::make_shared<upgradeRequest>(s_->strand, std::move(config));
      messagePacket switchStream{messagePacket::startTLS{upgrade}};
      if (!co_await sendProcessMessage(std::move(switchStream))) {
        outcome = unexpected(connectionClosed());
      } else {
        auto [ec, failure] = co_await upgrade->reply.async_receive(useTuple);
        if (ec) {
          outcome = unexpected(connectionClosed());
        } else if (failure) {
          // The stream is in no known state after a failed handshake.
          outcome = unexpected(*failure);
          co_await Close();
        } else {
          resumeReader();
        }
      }
    }
  }
  startTLSBusy_ = false;
  co_return outcome;
}

}  // namespace ldap
