// StartTLS (RFC 4511 4.14): the response in the clear, then the TLS handshake on
// the same connection.
#include <boost/asio/ssl/context.hpp>

#include "ldap/debug.h"
#include "ldap/ldap.h"
#include "ldap/server/detail/connection.h"
#include "ldap/server/detail/extended.h"
#include "ldap/server/detail/result_encode.h"
#include "ldap/server/detail/tls_context.h"
#include "ldap/server/detail/watchdog.h"
#include "ldap/server/server.h"

namespace ldap {

Status Server::OfferStartTLS(const std::string& certFile, const std::string& keyFile) {
  auto context = loadKeyPair(certFile, keyFile, TLSMinVersion);
  if (!context) return unexpected(context.error());
  startTLS_ = std::move(*context);
  return Ok{};
}

boost::asio::awaitable<bool> Server::startTLS(uint64_t messageID, std::string& boundDN,
                                              bool moreBuffered, Connection& conn,
                                              Watchdog& watchdog) {
  auto answer = [&](uint64_t code, std::string_view text) {
    return encodeResult(messageID, ApplicationExtendedResponse, code, "", text,
                        encodeResponseName(OIDStartTLS));
  };
  // RFC 4511 4.14.1: not over TLS already (LDAPS, or a second StartTLS), and
  // nothing else outstanding; the connection goes on as it was.
  if (conn.transport().Secure()) co_return co_await sendReply(conn, answer(LDAPResultOperationsError, ""));
  if (!startTLS_) {
    co_return co_await sendReply(
        conn, encodeResult(messageID, ApplicationExtendedResponse, LDAPResultProtocolError, "",
                           "Unsupported extended request"));
  }
  if (moreBuffered) co_return co_await sendReply(conn, answer(LDAPResultOperationsError, ""));
  if (!co_await sendReply(conn, answer(LDAPResultSuccess, ""))) co_return false;
  watchdog.ExpireAfter(Limits.HandshakeTimeout, Watchdog::Reason::Handshake);
  boost::system::error_code ec = co_await conn.transport().StartTLS(startTLS_->native_handle());
  if (ec) {
    if (watchdog.Expired() == Watchdog::Reason::Handshake)
      Logf("StartTLS handshake with {} not complete within {} ms", conn.RemoteAddress(),
           Limits.HandshakeTimeout.count());
    else
      Logf("StartTLS handshake with {} failed: {}", conn.RemoteAddress(), ec.message());
    co_return false;
  }
  watchdog.Disarm();
  // What was bound in the clear is not carried into the protected session.
  boundDN.clear();
  co_return true;
}

}  // namespace ldap
