#include "ldap/server/detail/search_request.h"

#include <climits>

#include <fmt/format.h>

#include "ldap/filter/filter.h"
#include "ldap/ldap.h"

namespace ldap {
namespace {

Error badRequest(std::string_view why) {
  return Error::New(LDAPResultOperationsError, why.empty()
                                                   ? "Bad search request"
                                                   : fmt::format("Bad search request: {}", why));
}

// RFC 4511 limits are 0..maxInt; a larger value is as good as no limit. The codec
// reads every INTEGER as unsigned, so the sign is taken from the content octets.
int integerValue(const ber::Packet& element, uint64_t v) {
  if (!element.Data.empty() && (static_cast<uint8_t>(element.Data[0]) & 0x80)) return -1;
  return v > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(v);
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
  int* fields[4] = {&out.Scope, &out.DerefAliases, &out.SizeLimit, &out.TimeLimit};
  for (size_t i = 0; i < 4; ++i) {
    const uint64_t* n = ber::AsUint(*c[i + 1]);
    if (n == nullptr)
      return unexpected(badRequest("scope, alias dereferencing or a limit is not an integer"));
    *fields[i] = integerValue(*c[i + 1], *n);
  }
  if (!std::holds_alternative<std::monostate>(c[5]->Value)) {
    const bool* typesOnly = ber::AsBool(*c[5]);
    if (typesOnly == nullptr) return unexpected(badRequest("types-only is not a boolean"));
    out.TypesOnly = *typesOnly;
  }
  auto filter = DecompileFilter(*c[6]);
  if (!filter) return unexpected(Error::Wrap(LDAPResultOperationsError, filter.error()));
  out.Filter = std::move(*filter);
  out.Attributes.reserve(c[7]->Children.size());
  for (const auto& a : c[7]->Children) {
    const std::string* name = a ? ber::AsString(*a) : nullptr;
    if (name == nullptr) return unexpected(badRequest("attribute name is not a string"));
    out.Attributes.push_back(*name);
  }
  return out;
}

std::optional<Error> compileSearchFilter(SearchRequest& request) {
  auto compiled = CompileFilter(request.Filter);
  if (!compiled) return Error::Wrap(LDAPResultOperationsError, compiled.error());
  request.CompiledFilter = std::move(*compiled);
  return std::nullopt;
}

std::optional<Error> checkSearchRequest(const SearchRequest& request) {
  if (request.Scope < ScopeBaseObject || request.Scope > ScopeWholeSubtree)
    return Error::New(LDAPResultProtocolError, fmt::format("scope {} out of range", request.Scope));
  if (request.DerefAliases < NeverDerefAliases || request.DerefAliases > DerefAlways) {
    return Error::New(LDAPResultProtocolError,
                      fmt::format("alias dereferencing {} out of range", request.DerefAliases));
  }
  if (request.SizeLimit < 0 || request.TimeLimit < 0)
    return Error::New(LDAPResultProtocolError, "negative size or time limit");
  return std::nullopt;
}

}  // namespace ldap
