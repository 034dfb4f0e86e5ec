// Paged search (RFC 2696): one search per page, each carrying the cookie of the last.
#include "ldap/client/detail/conn_state.h"
#include "ldap/control/control.h"
#include "ldap/ldap.h"

namespace ldap {

asio::awaitable<ClientSearchOutcome> Conn::SearchWithPaging(SearchRequest& request, uint32_t pagingSize) {
  auto paging = std::make_shared<ControlPaging>();
  paging->PagingSize = pagingSize;
  request.Controls.push_back(paging);

  ClientSearchOutcome combined{SearchResult{}, std::nullopt};
  for (;;) {
    ClientSearchOutcome page = co_await Search(request);
    Debug.Printf("Looking for Paging Control...");
    if (page.Err) {
      combined.Err = page.Err;
      break;
    }
    SearchResult& all = *combined.Result;
    for (auto& entry : page.Result->Entries) all.Entries.push_back(std::move(entry));
    for (auto& referral : page.Result->Referrals) all.Referrals.push_back(std::move(referral));
    for (auto& control : page.Result->Controls) all.Controls.push_back(control);
    Debug.Printf("Looking for Paging Control...");

    ControlPtr found = FindControl(page.Result->Controls, ControlTypePaging);
    if (!found) {
      Debug.Printf("Could not find paging control.  Breaking...");
      break;
    }
    // Received paging controls are all ControlPaging (one that does not read fails the search).
    auto* answer = dynamic_cast<ControlPaging*>(found.get());
    if (answer == nullptr || answer->Cookie.empty()) {
      Debug.Printf("Could not find cookie.  Breaking...");
      break;
    }
    paging->SetCookie(answer->Cookie);
  }
  co_return combined;
}

}  // namespace ldap
