#include "ldap/server/detail/search_request.h"

#include <algorithm>
#include <array>
#include <climits>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_set>

#include <fmt/format.h>

#include "ldap/filter/search_filter.h"
#include "ldap/ldap.h"

namespace ldap {
namespace {

Error overBudget() {
  return Error::New(LDAPResultOperationsError, "Bad search request: above the budget for the message's size");
}

Error badRequest(std::string_view why) {
  return Error::New(LDAPResultOperationsError, why.empty()
                                                   ? "Bad search request"
                                                   : fmt::format("Bad search request: {}", why));
}

// RFC 4511 limits are 0..maxInt; a larger value is as good as no limit. Any
// negative value reads as -1, which checkSearchRequest refuses.
int integerValue(int64_t v) {
  if (v < 0) return -1;
  return v > INT_MAX ? INT_MAX : static_cast<int>(v);
}

// Up to this many names a linear scan finds repeats; past it, a set of views.
constexpr size_t linearNames = 16;
// One name in that set: its node (next pointer, view, cached hash) and bucket.
constexpr size_t seenCost = 4 * sizeof(void*) + sizeof(std::string_view);

// Keeps each name once: the selection lists each attribute once however often it
// is asked for, so repeats change nothing but what they cost. "" is kept twice,
// as a list of "" alone means every attribute and "" repeated means none.
class AttributeList {
 public:
  AttributeList(std::vector<std::string>& names, RequestBudget& budget) : names_(names), budget_(budget) {}

  [[nodiscard]] bool Add(std::string_view name) {
    if (name.empty()) {
      if (empties_ == 2) return true;
      ++empties_;
    } else if (seen(name)) {
      return true;
    }
    if (!budget_.SpendString(name.size())) return false;
    names_.emplace_back(name);
    return true;
  }

 private:
  // Views of the received octets, which stay in place while the request is read.
  bool seen(std::string_view name) {
    if (set_.empty()) {
      const auto first = firstNames_.begin(), last = first + firstCount_;
      if (std::find(first, last, name) != last) return true;
      if (firstCount_ < linearNames) {
        firstNames_[firstCount_++] = name;
        return false;
      }
      set_.insert(first, last);
    }
    if (set_.count(name) > 0) return true;
    if (!budget_.Spend(seenCost)) return false;
    set_.insert(name);
    return false;
  }

  std::vector<std::string>& names_;
  RequestBudget& budget_;
  std::array<std::string_view, linearNames> firstNames_;
  size_t firstCount_ = 0;
  std::unordered_set<std::string_view> set_;
  int empties_ = 0;
};

}  // namespace

Result<SearchRequest> parseSearchRequest(const ber::Element& req, RequestBudget& budget) {
  std::array<ber::Element, 8> c;
  if (req.Children(c) != 8) return unexpected(badRequest(""));
  SearchRequest out;
  const std::optional<std::string_view> baseDN = c[0].String();
  if (!baseDN) return unexpected(badRequest("base DN is not a string"));
  if (!budget.SpendString(baseDN->size())) return unexpected(overBudget());
  out.BaseDN = *baseDN;
  int* fields[4] = {&out.Scope, &out.DerefAliases, &out.SizeLimit, &out.TimeLimit};
  for (size_t i = 0; i < 4; ++i) {
    const std::optional<int64_t> n = c[i + 1].Int();
    if (!n) return unexpected(badRequest("scope, alias dereferencing or a limit is not an integer"));
    *fields[i] = integerValue(*n);
  }
  if (c[5].HasValue()) {
    const std::optional<bool> typesOnly = c[5].Bool();
    if (!typesOnly) return unexpected(badRequest("types-only is not a boolean"));
    out.TypesOnly = *typesOnly;
  }
  // The compiled filter is a tree of about the received filter's shape.
  if (!budget.Spend(ber::TreeCost(c[6]))) return unexpected(overBudget());
  auto filter = DecodeFilter(c[6]);
  if (!filter) return unexpected(Error::Wrap(LDAPResultOperationsError, filter.error()));
  // The filter keeps a copy of its element's octets.
  if (!budget.SpendString(c[6].Encoding().size())) return unexpected(overBudget());
  if (filter->ReadsBack()) {
    out.CompiledFilter = std::make_shared<const SearchFilter>(std::move(*filter));
  } else {
    // Taken as its string reads, by compileSearchFilter after the request's
    // values are checked.
    out.Filter = PrintFilter(*filter);
    if (!budget.SpendString(out.Filter.size())) return unexpected(overBudget());
  }
  AttributeList attributes(out.Attributes, budget);
  for (const ber::Element a : c[7]) {
    const std::optional<std::string_view> name = a.String();
    if (!name) return unexpected(badRequest("attribute name is not a string"));
    if (!attributes.Add(*name)) return unexpected(overBudget());
  }
  return out;
}

std::optional<Error> compileSearchFilter(SearchRequest& request) {
  if (request.CompiledFilter) return std::nullopt;
  auto parsed = ParseFilter(request.Filter);
  if (!parsed) return Error::Wrap(LDAPResultOperationsError, parsed.error());
  request.CompiledFilter = std::make_shared<const SearchFilter>(std::move(*parsed));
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
