#include "ldap/server/detail/search.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <exception>

#include <fmt/format.h>

#include "ldap/casefold.h"
#include "ldap/filter/filter.h"
#include "ldap/ldap.h"
#include "ldap/server/detail/search_encode.h"

namespace ldap {
namespace {

Error badRequest(std::string_view why) {
  return Error::New(LDAPResultOperationsError, why.empty()
                                                   ? "Bad search request"
                                                   : fmt::format("Bad search request: {}", why));
}

// RFC 4511 limits are 0..maxInt; a larger value is as good as no limit.
int limitValue(uint64_t v) {
  return v > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(v);
}

enum class Selection { All, None, Named };

Selection selectionOf(const std::vector<std::string>& attributes) {
  if (attributes.empty() || (attributes.size() == 1 && attributes[0].empty()))
    return Selection::All;
  // RFC 4511 4.5.1.8: "*" asks for all attributes, "1.1" (alone) for none.
  if (std::find(attributes.begin(), attributes.end(), "*") != attributes.end())
    return Selection::All;
  if (attributes.size() == 1 && attributes[0] == "1.1") return Selection::None;
  return Selection::Named;
}

// RFC 3673: "+" asks for the operational attributes. Entries carry no flag, so
// these are the ones handlers here may return (the root DSE's, RFC 4512 5.1).
bool isOperational(std::string_view name) {
  static constexpr std::string_view names[] = {
      "namingContexts",   "defaultNamingContext", "supportedLDAPVersion", "supportedExtension",
      "supportedControl", "supportedFeatures",    "vendorName",           "vendorVersion",
      "subschemaSubentry", "createTimestamp",     "modifyTimestamp",      "entryDN"};
  return std::any_of(std::begin(names), std::end(names),
                     [&](std::string_view n) { return EqualFold(n, name); });
}

// Scope tests are exact, case-sensitive comparisons of DN text.
bool inScope(int scope, const std::string& dn, const std::string& baseDN) {
  switch (scope) {
    case ScopeBaseObject:
      return dn == baseDN;
    case ScopeSingleLevel: {
      size_t comma = dn.find(',');
      if (comma == std::string::npos) return dn == baseDN && baseDN.empty();
      return std::string_view(dn).substr(comma + 1) == baseDN;
    }
    default:
      return true;
  }
}

}  // namespace

Result<SearchRequest> parseSearchRequest(const ber::Packet& req) {
  if (req.Children.size() != 8) return unexpected(badRequest(""));
  const auto& c = req.Children;
  for (const auto& child : c) {
    if (!child) return unexpected(badRequest("missing child"));
  }
  SearchRequest out;
  const std::string* baseDN = ber::AsString(*c[0]);
  if (baseDN == nullptr) return unexpected(badRequest("base DN is not a string"));
  out.BaseDN = *baseDN;
  const uint64_t* numbers[4] = {ber::AsUint(*c[1]), ber::AsUint(*c[2]), ber::AsUint(*c[3]),
                                ber::AsUint(*c[4])};
  for (const uint64_t* n : numbers) {
    if (n == nullptr)
      return unexpected(badRequest("scope, alias dereferencing or a limit is not an integer"));
  }
  out.Scope = limitValue(*numbers[0]);
  out.DerefAliases = limitValue(*numbers[1]);
  out.SizeLimit = limitValue(*numbers[2]);
  out.TimeLimit = limitValue(*numbers[3]);
  if (!std::holds_alternative<std::monostate>(c[5]->Value)) {
    const bool* typesOnly = ber::AsBool(*c[5]);
    if (typesOnly == nullptr) return unexpected(badRequest("types-only is not a boolean"));
    out.TypesOnly = *typesOnly;
  }
  auto filter = DecompileFilter(*c[6]);
  if (!filter) return unexpected(filter.error());
  out.Filter = std::move(*filter);
  out.Attributes.reserve(c[7]->Children.size());
  for (const auto& a : c[7]->Children) {
    const std::string* name = a ? ber::AsString(*a) : nullptr;
    if (name == nullptr) return unexpected(badRequest("attribute name is not a string"));
    out.Attributes.push_back(*name);
  }
  return out;
}

std::vector<const EntryAttribute*> filterAttributes(const Entry& entry,
                                                    const std::vector<std::string>& attributes) {
  std::vector<const EntryAttribute*> out;
  switch (selectionOf(attributes)) {
    case Selection::All:
      for (const auto& a : entry.Attributes) out.push_back(a.get());
      break;
    case Selection::None:
      break;
    case Selection::Named: {
      const bool operational = std::find(attributes.begin(), attributes.end(), "+") != attributes.end();
      for (const auto& a : entry.Attributes) {
        if (!a) continue;
        if (operational && isOperational(a->Name)) {
          out.push_back(a.get());
          continue;
        }
        for (const auto& name : attributes) {
          if (name != "1.1" && EqualFold(a->Name, name)) out.push_back(a.get());
        }
      }
      break;
    }
  }
  return out;
}

boost::asio::awaitable<SearchHandling> handleSearchRequest(const ber::Packet& req,
                                                           uint64_t messageID,
                                                           const std::string& boundDN,
                                                           const HandlerTable<Searcher>& searchFns,
                                                           Connection& conn, bool enforceLDAP) {
  auto failed = [](Error e) {
    uint64_t code = e.ResultCode();
    return SearchHandling{code, std::move(e), false};
  };
  try {
    auto started = std::chrono::steady_clock::now();
    auto parsed = parseSearchRequest(req);
    if (!parsed) {
      co_return SearchHandling{LDAPResultOperationsError,
                               Error::Wrap(LDAPResultOperationsError, parsed.error()), true};
    }
    SearchRequest& request = *parsed;
    // Compiled once per request, not once per entry; the handler may reuse it.
    auto filter = CompileFilter(request.Filter);
    if (!filter) {
      co_return SearchHandling{LDAPResultOperationsError,
                               Error::Wrap(LDAPResultOperationsError, filter.error()), true};
    }
    request.CompiledFilter = *filter;

    Searcher* searcher = searchFns.Route(request.BaseDN);
    if (searcher == nullptr)
      co_return failed(Error::New(LDAPResultOperationsError, "no search handler"));
    SearchOutcome outcome = co_await searcher->Search(boundDN, request, conn);
    if (outcome.Err) {
      co_return failed(
          Error::Wrap(outcome.Result.ResultCode, *outcome.Err));
    }

    const uint64_t endCode = outcome.Result.ResultCode;
    if (!enforceLDAP) {
      for (const auto& entry : outcome.Result.Entries) {
        if (!entry) continue;
        auto sent = co_await sendBytes(conn, encodeSearchResponse(messageID, *entry));
        if (!sent) co_return failed(Error::Wrap(LDAPResultOperationsError, sent.error()));
      }
      co_return SearchHandling{endCode, std::nullopt, false};
    }

    auto timeLimit = std::chrono::seconds(request.TimeLimit);
    auto timedOut = [&] {
      return request.TimeLimit > 0 && std::chrono::steady_clock::now() - started > timeLimit;
    };
    Selection selection = selectionOf(request.Attributes);
    int sentCount = 0;
    for (const auto& entry : outcome.Result.Entries) {
      if (timedOut()) co_return SearchHandling{LDAPResultTimeLimitExceeded, std::nullopt, false};
      if (!entry) continue;
      FilterMatch match = ServerApplyFilter(**filter, *entry);
      if (match.ResultCode != 0) {
        co_return failed(
            Error::New(match.ResultCode, "ServerApplyFilter error"));
      }
      if (!match.Matches || !inScope(request.Scope, entry->DN, request.BaseDN)) continue;
      // The limit counts entries actually sent; one more to send means it was hit.
      if (request.SizeLimit > 0 && sentCount >= request.SizeLimit)
        co_return SearchHandling{LDAPResultSizeLimitExceeded, std::nullopt, false};

      std::string message;
      if (selection == Selection::All) {
        message = encodeSearchResponse(messageID, *entry);
      } else {
        std::vector<const EntryAttribute*> chosen = filterAttributes(*entry, request.Attributes);
        message = encodeSearchResponse(messageID, entry->DN, chosen);
      }
      auto sent = co_await sendBytes(conn, message);
      if (!sent) co_return failed(Error::Wrap(LDAPResultOperationsError, sent.error()));
      ++sentCount;
    }
    if (timedOut()) co_return SearchHandling{LDAPResultTimeLimitExceeded, std::nullopt, false};
    co_return SearchHandling{endCode, std::nullopt, false};
  } catch (const std::exception& e) {
    co_return failed(
        Error::New(LDAPResultOperationsError, fmt::format("Search function panic: {}", e.what())));
  }
}

}  // namespace ldap
