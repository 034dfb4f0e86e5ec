/*
 * Writes the answer to one search into a caller's buffer, a bounded piece at a time. The
 * constructor settles what is known beforehand: an early refusal, or where a page starts. Fill
 * then walks the entries from next_, which keeps the place between calls, and ends with the result
 * message from finish. An outcome met on the way is held in code_ and err_ until then.
 */
#include "ldap/server/detail/search.h"

#include <algorithm>

#include "ldap/dn.h"
#include "ldap/filter/search_filter.h"
#include "ldap/ldap.h"
#include "ldap/server/detail/paging.h"
#include "ldap/server/detail/result_encode.h"
#include "ldap/server/detail/search_encode.h"

namespace ldap {

SearchReplies::SearchReplies(uint64_t messageID, const SearchRequest& request,
                             ServerSearchResult result, bool enforceLDAP,
                             std::shared_ptr<const ControlPaging> paging,
                             std::chrono::steady_clock::time_point started)
    : messageID_(messageID),
      request_(request),
      result_(std::move(result)),
      enforce_(enforceLDAP),
      selection_(request.Attributes),
      started_(started) {
  // Moving next_ to the end makes Fill skip its loop and send only the result, so passes never
  // dereferences a missing filter.
  if (enforce_ && !request_.CompiledFilter) {
    code_ = LDAPResultOperationsError;
    err_ = Error::New(code_, "search without a compiled filter");
    next_ = size();
  }
  // A handler that pages itself (the proxy, upstream) answers with its own control.
  if (!paging || FindControl(result_.Controls, ControlTypePaging)) return;
  paged_ = true;
  std::optional<PagePlace> place = pageOffset(paging->Cookie, request_);
  if (!place) {
    code_ = LDAPResultUnwillingToPerform;
    err_ = Error::New(code_, "paging cookie of another search");
    next_ = size();
    return;
  }
  // The cookie's position is capped because there may be fewer entries now: position 500 of 300
  // gives 300, an empty page. After an earlier error next_ stays at the end.
  if (!err_) next_ = static_cast<size_t>(std::min<uint64_t>(place->Position, size()));
  sentBefore_ = place->Sent;
  pageSize_ = paging->PagingSize;
  // RFC 2696: size 0 asks for no entries (and ends a paged search).
  if (pageSize_ == 0) next_ = size();
}

// False means either no match or a filter that failed; Fill tells them apart by err_.
bool SearchReplies::passes(const Entry& entry) {
  if (!enforce_) return true;
  FilterMatch match = EvaluateFilter(request_.CompiledFilter->Root(), entry);
  if (match.ResultCode != 0) {
    code_ = match.ResultCode;
    err_ = Error::New(code_, "ServerApplyFilter error");
    return false;
  }
  return match.Matches && InScope(request_.Scope, entry.DN, request_.BaseDN);
}

// False means the caller should drain out and call again; true means the result message has been
// appended. Calls after that add nothing.
bool SearchReplies::Fill(std::string& out, size_t flushAt) {
  if (finished_) return true;
  auto timedOut = [&] {
    return enforce_ && request_.TimeLimit > 0 &&
           std::chrono::steady_clock::now() - started_ > std::chrono::seconds(request_.TimeLimit);
  };
  const size_t total = size();
  size_t examined = 0;
  while (next_ < total) {
    // Counting examined entries too makes a call return even when nothing matches and out never
    // grows.
    if (out.size() >= flushAt || examined++ == examinedPerFill) return false;
    if (timedOut()) {
      code_ = LDAPResultTimeLimitExceeded;
      break;
    }
    const std::shared_ptr<const Entry> entry = at(next_++);
    if (!entry) continue;
    if (!passes(*entry)) {
      if (err_) break;
      continue;
    }
    // The limit counts entries actually sent; one more to send means it was hit.
    if (enforce_ && request_.SizeLimit > 0 &&
        sentBefore_ + sent_ >= static_cast<uint64_t>(request_.SizeLimit)) {
      // Tested before the page size, so it wins when both are reached: with a limit of 10 and
      // pages of 5, an eleventh match ends page two with this code and no cookie.
      code_ = LDAPResultSizeLimitExceeded;
      break;
    }
    // One more passing entry than the page holds: there is a next page, and it
    // starts with this entry.
    if (paged_ && sent_ >= pageSize_) {
      // next_ is already past this entry, hence the step back: with pages of 2 and entries 0, 1
      // and 2 all passing, the cookie holds position 2 and 2 sent.
      nextCookie_ = pageCookie({next_ - 1, sentBefore_ + sent_}, request_);
      break;
    }
    if (!enforce_ || selection_.Whole(*entry)) {
      appendSearchResponse(out, messageID_, *entry);
    } else {
      selection_.Select(*entry, chosen_);
      appendSearchResponse(out, messageID_, entry->DN, chosen_);
    }
    ++sent_;
  }
  if (code_ == 0 && !err_ && timedOut()) code_ = LDAPResultTimeLimitExceeded;
  // The handler's own end after its entries (an upstream that hit its size limit).
  if (code_ == 0 && !err_) code_ = result_.ResultCode;
  finish(out);
  return true;
}

size_t SearchReplies::size() const {
  return result_.Entries.size() + (result_.Later ? result_.Later->Size() : 0);
}

// Indexes run on from Entries into Later: with 3 entries, index 5 is Later's 2. The index must be
// below size(), as Later may be null.
std::shared_ptr<const Entry> SearchReplies::at(size_t i) const {
  return i < result_.Entries.size() ? result_.Entries[i] : result_.Later->At(i - result_.Entries.size());
}

void SearchReplies::finish(std::string& out) {
  std::string controls;
  if (paged_) {
    controls = encodePagingControls(0, nextCookie_);
  } else if (!result_.Controls.empty()) {
    controls = encodeControls(result_.Controls)->Bytes();
  }
  appendResult(out, messageID_, ApplicationSearchResultDone, code_, "", "", {}, controls);
  finished_ = true;
}

}  // namespace ldap
