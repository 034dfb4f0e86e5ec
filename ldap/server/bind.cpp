/*
 * Takes one bind request through its checks and on to the handler found for the bind DN. The
 * children are read in order (version, name, authentication), then the handler is looked up, then
 * a bind with a password must pass the TLS rule and the throttle, and last the handler is awaited.
 * Its code goes into the returned BindHandling and, for a password, back to the throttle. A
 * refusal on the way is returned as a result code, and an exception becomes an operations error.
 */
#include "ldap/server/detail/bind.h"

#include <array>
#include <exception>
#include <optional>

#include "ldap/debug.h"
#include "ldap/ldap.h"

namespace ldap {
namespace {

constexpr uint8_t authSimple = 0;
constexpr uint8_t authSASL = 3;

BindHandling refused(uint64_t code) {
  BindHandling out;
  out.ResultCode = code;
  return out;
}

BindHandling malformed(std::string_view why) {
  Logf("Malformed bind request: {}", why);
  BindHandling out = refused(LDAPResultOperationsError);
  out.Malformed = true;
  return out;
}

}  // namespace

boost::asio::awaitable<BindHandling> handleBindRequest(ber::Element req,
                                                       const HandlerTable<Binder>& bindFns,
                                                       Connection& conn, const BindGuards& guards) {
  try {
    std::array<ber::Element, 3> c;
    const size_t count = req.Children(c);
    if (count == 0) co_return malformed("no version");
    const std::optional<uint64_t> version = c[0].Uint();
    if (!version) co_return malformed("version is not an integer");
    // Checked before the number of children, so a request holding nothing but version 2 is refused
    // as unsupported, while one holding nothing but version 3 is malformed.
    if (*version != 3) {
      Logf("Unsupported LDAP version: {}", *version);
      co_return refused(LDAPResultInappropriateAuthentication);
    }
    if (count < 3) co_return malformed("missing bind DN or authentication");
    const std::optional<std::string_view> bindDN = c[1].String();
    if (!bindDN) co_return malformed("bind DN is not a string");
    const ber::Element auth = c[2];
    switch (auth.Tag()) {
      case authSimple:
        // Fewer than 3 returned above, so this catches extra children; they are refused without
        // the Malformed flag.
        if (count != 3) {
          LogPlain("Simple bind request has wrong # children.  len(req.Children) != 3");
          co_return refused(LDAPResultInappropriateAuthentication);
        }
        break;
      case authSASL:
        LogPlain("SASL authentication is not supported");
        co_return refused(LDAPResultInappropriateAuthentication);
      default:
        LogPlain("Unknown LDAP authentication method");
        co_return refused(LDAPResultInappropriateAuthentication);
    }

    BindHandling out;
    out.BindDN = *bindDN;
    Binder* binder = bindFns.Route(out.BindDN);
    if (binder == nullptr) co_return refused(LDAPResultOperationsError);
    std::string password;
    ber::AppendData(password, auth);
    // Anonymous and unauthenticated binds carry no secret to protect or to guess.
    const bool withPassword = !password.empty();
    // Comes before the throttle is asked, so a password refused here is neither looked up nor
    // counted as a failure.
    if (withPassword && guards.RequireTLS && !conn.transport().Secure()) {
      LogWarning(fmt::format("Bind refused: a password on a connection without TLS as {} from {}",
                             out.BindDN, conn.RemoteAddress()));
      co_return refused(LDAPResultConfidentialityRequired);
    }
    // A null throttle switches off the check here and both reports after the handler, which is how
    // a bind with an empty password stays out of the counts.
    BindThrottle* throttle = withPassword ? guards.Throttle : nullptr;
    const std::string remote = throttle ? conn.RemoteAddress() : std::string();
    if (throttle && throttle->Throttled(out.BindDN, remote)) {
      LogWarning(fmt::format("Bind throttled after repeated failures as {} from {}", out.BindDN, remote));
      co_return refused(LDAPResultBusy);
    }
    BindOutcome outcome = co_await binder->Bind(out.BindDN, std::move(password), conn);
    if (outcome.Err) Logf("BindFn Error {}", outcome.Err->Text());
    out.ResultCode = outcome.ResultCode;
    out.Credentials = outcome.Credentials;
    // Only a refused password counts: a busy or unreachable backend says nothing about the guess.
    const uint64_t answered = ResultCodeOctet(outcome.ResultCode);
    if (throttle && answered == LDAPResultSuccess) throttle->Succeeded(out.BindDN, remote);
    if (throttle && answered == LDAPResultInvalidCredentials) throttle->Failed(out.BindDN, remote);
    co_return out;
  } catch (const std::exception& e) {
    // A fault in the handler (or anywhere above) is a recovered operations error.
    Logf("Bind function panic: {}", e.what());
  }
  // Reached from the catch. When Bind itself throws, both throttle reports are skipped, so a fault
  // counts neither as success nor as failure.
  co_return refused(LDAPResultOperationsError);
}


}  // namespace ldap
