#include "ldap/server/detail/compare.h"

#include <exception>

#include "ldap/debug.h"
#include "ldap/ldap.h"

namespace ldap {

Result<CompareRequest> parseCompareRequest(const ber::Packet& req) {
  auto bad = [] { return unexpected(Error::New(LDAPResultProtocolError, "Bad compare request")); };
  if (req.Children.size() != 2) return bad();
  const std::string* dn = ber::AsString(*req.Children[0]);
  const ber::Packet& ava = *req.Children[1];
  if (dn == nullptr || ava.Tag != ber::TagSequence || ava.Children.size() != 2) return bad();
  const std::string* attribute = ber::AsString(*ava.Children[0]);
  const std::string* value = ber::AsString(*ava.Children[1]);
  if (attribute == nullptr || value == nullptr) return bad();
  return CompareRequest{*dn, *attribute, *value};
}

boost::asio::awaitable<CompareHandling> handleCompareRequest(
    const ber::Packet& req, const std::string& boundDN, const HandlerTable<Comparer>& compareFns,
    ServerConn& conn) {
  auto parsed = parseCompareRequest(req);
  if (!parsed) {
    Logf("handleCompareRequest error {}", parsed.error().Text());
    co_return CompareHandling{parsed.error().ResultCode(), true};
  }
  try {
    Comparer* comparer = compareFns.Route(parsed->DN);
    if (comparer == nullptr) co_return CompareHandling{LDAPResultOperationsError, false};
    CompareOutcome outcome = co_await comparer->Compare(boundDN, std::move(*parsed), conn);
    if (outcome.Err) Logf("CompareFn Error {}", outcome.Err->Text());
    co_return CompareHandling{outcome.ResultCode, false};
  } catch (const std::exception& e) {
    Logf("Compare function panic: {}", e.what());
  }
  co_return CompareHandling{LDAPResultOperationsError, false};
}

}  // namespace ldap
