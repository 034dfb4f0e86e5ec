#pragma once
// Simple Paged Results (RFC 2696) cut by the server itself: stateless cookies
// that carry where the next page starts, bound to the search they came from.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ber/packet.h"
#include "ldap/records.h"

namespace ldap {

// Where a page starts: the place among the handler's entries (Entries, then
// Later) of its first entry, and how many entries the pages before sent (for
// the size limit). The next page starts there without looking at the entries
// before it again, so paging through many costs each entry once.
struct PagePlace {
  uint64_t Position = 0;
  uint64_t Sent = 0;
};

// The place of the next page followed by a keyed hash (a random key of this
// process) of the place and the request's base, scope, alias dereferencing, size
// limit, types-only, filter and attribute list.
[[nodiscard]] std::string pageCookie(PagePlace place, const SearchRequest& request);
// The place a cookie continues from: the start for the empty cookie; nullopt for
// a cookie of another search, of another process, or made up.
[[nodiscard]] std::optional<PagePlace> pageOffset(const ber::Octets& cookie,
                                                  const SearchRequest& request);
// The [0] Controls element with the one paging response control.
[[nodiscard]] std::string encodePagingControls(uint32_t size, std::string_view cookie);

}  // namespace ldap
