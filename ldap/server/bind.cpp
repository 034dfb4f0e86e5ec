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
                                                       ServerConn& conn) {
  try {
    std::array<ber::Element, 3> c;
    const size_t count = req.Children(c);
    if (count == 0) co_return malformed("no version");
    const std::optional<uint64_t> version = c[0].Uint();
    if (!version) co_return malformed("version is not an integer");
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
    BindOutcome outcome = co_await binder->Bind(out.BindDN, std::move(password), conn);
    if (outcome.Err) Logf("BindFn Error {}", outcome.Err->Text());
    out.ResultCode = outcome.ResultCode;
    out.Credentials = outcome.Credentials;
    co_return out;
  } catch (const std::exception& e) {
    // A fault in the handler (or anywhere above) is a recovered operations error.
    Logf("Bind function panic: {}", e.what());
  }
  co_return refused(LDAPResultOperationsError);
}


}  // namespace ldap
