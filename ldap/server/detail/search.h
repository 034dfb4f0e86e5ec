#pragma once
// What a search sends once its handler has answered: a pure step, no I/O. With
// enforcement on, the filter, scope, size limit, time limit and attribute selection
// are applied to the handler's entries, and paged results are cut from the
// entries that pass; with it off the entries go out as returned.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ldap/control/control.h"
#include "ldap/error.h"
#include "ldap/records.h"
#include "ldap/server/detail/attribute_selection.h"

namespace ldap {

class SearchReplies {
 public:
  // `request` has its compiled filter. `paging` is the request's paging control
  // (null for none). Entries are never modified; `result` is kept for the walk.
  SearchReplies(uint64_t messageID, const SearchRequest& request, ServerSearchResult result,
                bool enforceLDAP, std::shared_ptr<const ControlPaging> paging,
                std::chrono::steady_clock::time_point started);

  // Appends Search Result Entry messages to out until it holds flushAt octets or
  // more, or examinedPerFill entries were looked at, or until the search is
  // finished, when its Search Result Done is appended as well. True once finished.
  bool Fill(std::string& out, size_t flushAt);
  // A filter that passes over a million entries takes a second or more: the
  // caller hands the thread to other connections between calls.
  static constexpr size_t examinedPerFill = 4096;

  // Once finished: the done message's code: 0, 3 (Time Limit Exceeded: the
  // handling took longer than the request's limit), 4 (Size Limit Exceeded: a
  // further entry would have gone past the limit), 53 (a paging cookie of another
  // search), or the code of a filter that cannot be evaluated; with Err saying why.
  [[nodiscard]] uint64_t ResultCode() const { return code_; }
  [[nodiscard]] const std::optional<Error>& Err() const { return err_; }

 private:
  // Whether the entry goes to the client at all (filter and scope); false with
  // code_ set when the filter cannot be evaluated.
  bool passes(const Entry& entry);
  void finish(std::string& out);
  // The handler's entries, those it made at once and then those it makes now.
  [[nodiscard]] size_t size() const;
  [[nodiscard]] std::shared_ptr<const Entry> at(size_t i) const;

  uint64_t messageID_;
  const SearchRequest& request_;
  ServerSearchResult result_;
  bool enforce_;
  AttributeSelection selection_;
  std::chrono::steady_clock::time_point started_;
  std::vector<const EntryAttribute*> chosen_;

  // Paging cut by the server: what the pages before sent, and the page's size
  // (its first entry is where next_ starts).
  bool paged_ = false;
  uint64_t sentBefore_ = 0;
  uint64_t pageSize_ = 0;
  std::string nextCookie_;

  size_t next_ = 0;      // the next of size()
  uint64_t sent_ = 0;    // of them, sent
  bool finished_ = false;
  uint64_t code_ = 0;
  std::optional<Error> err_;
};

}  // namespace ldap
