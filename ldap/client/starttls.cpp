// StartTLS (RFC 4511 section 4.14). The response travels like any other; the
// reader pauses after it, and nothing else is written while the handshake
// runs, so no octet is read or written on the wrong layer.
#include <array>

#include <boost/asio/detached.hpp>

#include "ldap/client/detail/conn_state.h"
#include "ldap/client/detail/describe.h"
#include "ldap/client/detail/requests.h"
#include "ldap/ldap.h"

namespace ldap {

namespace {

// Reads the result of an extended response, checking every kind on the way.
std::optional<ResultCodeAndMessage> startTLSResult(const ber::Element& response) {
  std::array<ber::Element, 2> parts;
  if (response.Children(parts) < 2) return std::nullopt;
  std::array<ber::Element, 3> result;
  const size_t count = parts[1].Children(result);
  if (count == 0 || !result[0].Uint()) return std::nullopt;
  ResultCodeAndMessage outcome{ResultCodeOctet(*result[0].Uint()), {}};
  if (auto message = result[2].String(); count >= 3 && message) outcome.Description = std::string(*message);
  return outcome;
}

}  // namespace

asio::awaitable<Status> Conn::StartTLS(TLSConfig config) { return onExecutor(startTLS(std::move(config))); }

asio::awaitable<Status> Conn::startTLS(TLSConfig config) {
  state& s = *s_;
  uint64_t id = nextMessageID();
  if (isTLS_.load()) co_return unexpected(Error::New(ResultNetwork, "ldap: already encrypted"));
  if (startTLSBusy_) co_return unexpected(Error::New(ResultNetwork, "ldap: StartTLS already in progress"));
  auto packet = encodeStartTLSRequest(id);
  debugRequest(Debug, *packet);
  startTLSBusy_ = true;
  startTLSID_ = id;
  auto queue = send(*packet);
  if (!queue) {
    startTLSID_ = 0;
    startTLSBusy_ = false;
    co_return unexpected(queue.error());
  }
  received response = co_await receive(**queue);
  forget(id);
  startTLSID_ = 0;
  // From here the reader waits for resume (or for the connection to close).
  auto resumeReader = [&s] { (void)s.resume.try_send(error_code{}); };

  Status outcome = Ok{};
  std::optional<ResultCodeAndMessage> result;
  if (response.ended()) {
    outcome = unexpected(Error::New(ResultNetwork, "ldap: could not retrieve response"));
  } else if (auto described = debugResponse(Debug, response.message.Encoding()); !described) {
    outcome = unexpected(described.error());
    resumeReader();
  } else if (result = startTLSResult(response.message); !result) {
    outcome = unexpected(invalidPacket());
    resumeReader();
  } else if (result->Code != LDAPResultSuccess) {
    std::string text = "ldap: StartTLS refused";
    if (!result->Description.empty()) text += ": " + result->Description;
    outcome = unexpected(Error::New(result->Code, text));
    resumeReader();
  } else {
    // Requests sent meanwhile wait until the stream has been switched.
    const bool wasWriting = s.writing;
    s.writing = true;
    auto context = makeTLSContext(config);
    Status begun = Ok{};
    if (!s.buffer.empty()) {
      // Octets sent in the clear after the response could pass for protected ones.
      begun = unexpected(Error::New(ResultNetwork, "ldap: unexpected data before the TLS handshake"));
    } else if (!context) {
      begun = unexpected(context.error());
    } else {
      begun = beginClientTLS(s.stream, **context, config, s.host);
    }
    if (begun) {
      if (error_code ec = co_await s.stream.Handshake(); ec)
        begun = unexpected(Error::Wrap(ResultNetwork, Error::Plain(fmt::format("tls: handshake: {}", ec.message()))));
    }
    if (!begun) {
      // The stream is in no known state after a failed upgrade.
      outcome = begun;
      s.writing = wasWriting;
      co_await close();
    } else {
      s.tlsContext = *context;
      isTLS_ = true;
      s.writing = wasWriting;
      if (!s.writing && !s.pending.empty()) {
        s.writing = true;
        asio::co_spawn(s.executor, writePending(), asio::detached);
      }
      resumeReader();
    }
  }
  startTLSBusy_ = false;
  co_return outcome;
}

}  // namespace ldap
