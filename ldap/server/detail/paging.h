#pragma once
// Simple Paged Results (RFC 2696) cut by the server itself: stateless cookies
// that carry the offset of the next page, bound to the search they came from.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ber/packet.h"
#include "ldap/records.h"

namespace ldap {

// The offset of the next page followed by a keyed hash (a random key of this
// process) of the offset and the request's base, scope, alias dereferencing, size
// limit, types-only, filter and attribute list.
[[nodiscard]] std::string pageCookie(uint64_t offset, const SearchRequest& request);
// The offset a cookie continues from: 0 for the empty cookie; nullopt for a cookie
// of another search, of another process, or made up.
[[nodiscard]] std::optional<uint64_t> pageOffset(const ber::Octets& cookie,
                                                 const SearchRequest& request);
// The [0] Controls element with the one paging response control.
[[nodiscard]] std::string encodePagingControls(uint32_t size, std::string_view cookie);

}  // namespace ldap
