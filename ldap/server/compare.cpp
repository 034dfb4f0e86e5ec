/*
 * Reads a compare request, finds the handler for the entry's DN and awaits its answer.
 * parseCompareRequest checks the shape and hands over copies, and handleCompareRequest turns its
 * error, a lacking handler or an exception into a result code. boundDN, compareFns and conn are
 * held by reference, so they must live until the coroutine completes.
 */
#include "ldap/server/detail/compare.h"

#include <array>
#include <exception>
#include <optional>

#include "ldap/debug.h"
#include "ldap/ldap.h"

namespace ldap {

Result<CompareRequest> parseCompareRequest(const ber::Element& req) {
  auto bad = [] { return unexpected(Error::New(LDAPResultProtocolError, "Bad compare request")); };
  std::array<ber::Element, 2> c;
  if (req.Children(c) != 2) return bad();
  const std::optional<std::string_view> dn = c[0].String();
  std::array<ber::Element, 2> ava;
  if (!dn || c[1].Tag() != ber::TagSequence || c[1].Children(ava) != 2) return bad();
  const std::optional<std::string_view> attribute = ava[0].String();
  const std::optional<std::string_view> value = ava[1].String();
  if (!attribute || !value) return bad();
  // The three parts are views up to here; copying them lets the request outlive the message's
  // octets.
  return CompareRequest{std::string(*dn), std::string(*attribute), std::string(*value)};
}

boost::asio::awaitable<CompareHandling> handleCompareRequest(
    ber::Element req, const std::string& boundDN, const HandlerTable<Comparer>& compareFns,
    ServerConn& conn) {
  auto parsed = parseCompareRequest(req);
  if (!parsed) {
    Logf("handleCompareRequest error {}", parsed.error().Text());
    co_return CompareHandling{parsed.error().ResultCode(), true};
  }
  try {
    // Route reads the DN before parsed is moved into Compare below, after which it must not be
    // relied on.
    Comparer* comparer = compareFns.Route(parsed->DN);
    if (comparer == nullptr) co_return CompareHandling{LDAPResultOperationsError, false};
    CompareOutcome outcome = co_await comparer->Compare(boundDN, std::move(*parsed), conn);
    if (outcome.Err) Logf("CompareFn Error {}", outcome.Err->Text());
    co_return CompareHandling{outcome.ResultCode, false, outcome.Disconnect};
  } catch (const std::exception& e) {
    Logf("Compare function panic: {}", e.what());
  }
  co_return CompareHandling{LDAPResultOperationsError, false};
}

}  // namespace ldap
