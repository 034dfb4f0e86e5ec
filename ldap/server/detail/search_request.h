#pragma once
// Reading a search request element (RFC 4511 4.5.1) into a SearchRequest.
#include <optional>

#include "ber/element.h"
#include "ldap/error.h"
#include "ldap/records.h"
#include "ldap/server/detail/request_budget.h"

namespace ldap {

// The request element's eight children as a SearchRequest, its filter decoded
// once, printed to its string form and, for all but the rare filters whose
// string reads as another filter, kept as CompiledFilter (Controls left empty),
// each attribute name once. A missing child, one of the wrong kind, or a filter
// element that cannot be read is an Error with code 1: the request is
// malformed; so is a request above the budget (which then says so), counting
// the filter as compiled. Limits above the
// largest int read as that largest value; negative ones read as -1
// (checkSearchRequest refuses them).
[[nodiscard]] Result<SearchRequest> parseSearchRequest(const ber::Element& req, RequestBudget& budget);

// A well-formed request whose values are out of range: scope other than 0..2,
// alias dereferencing other than 0..3, a negative limit. An Error with code 2
// (Protocol Error), or nothing when the request is sound.
[[nodiscard]] std::optional<Error> checkSearchRequest(const SearchRequest& request);

// Sets CompiledFilter from Filter unless it is set already: compiled once per
// request, for the server and the handler. An Error with code 1 when the filter
// cannot be compiled (such as an extensible match, which this server cannot
// evaluate).
[[nodiscard]] std::optional<Error> compileSearchFilter(SearchRequest& request);

}  // namespace ldap
