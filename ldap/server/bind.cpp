#include "ldap/server/detail/bind.h"

#include <exception>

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

boost::asio::awaitable<BindHandling> handleBindRequest(const ber::Packet& req,
                                                       const HandlerTable<Binder>& bindFns,
                                                       ServerConn& conn) {
  try {
    if (req.Children.empty()) co_return malformed("no version");
    const uint64_t* version = ber::AsUint(*req.Children[0]);
    if (version == nullptr) co_return malformed("version is not an integer");
    if (*version != 3) {
      Logf("Unsupported LDAP version: {}", *version);
      co_return refused(LDAPResultInappropriateAuthentication);
    }
    if (req.Children.size() < 3) co_return malformed("missing bind DN or authentication");
    const std::string* bindDN = ber::AsString(*req.Children[1]);
    if (bindDN == nullptr) co_return malformed("bind DN is not a string");
    const ber::Packet& auth = *req.Children[2];
    switch (auth.Tag) {
      case authSimple:
        if (req.Children.size() != 3) {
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

    Binder* binder = bindFns.Route(*bindDN);
    if (binder == nullptr) co_return refused(LDAPResultOperationsError);
    BindOutcome outcome = co_await binder->Bind(*bindDN, auth.Data, conn);
    if (outcome.Err) Logf("BindFn Error {}", outcome.Err->Text());
    BindHandling out = refused(outcome.ResultCode);
    out.BindDN = *bindDN;
    co_return out;
  } catch (const std::exception&) {
    // A fault in the handler (or anywhere above) is a recovered operations error.
  }
  co_return refused(LDAPResultOperationsError);
}

}  // namespace ldap
