/*
 * Drives asynchronous searches through libldap from a single thread. openLibldap prepares a handle
 * that libldapSearches then uses for as many batches as wanted. Each batch first fills a window of
 * outstanding requests and then starts a new one for every result it has read, with startSearch
 * sending and readResult counting values. Failures end the batch with std::runtime_error.
 */
#include "bench/client/libldap_searches.h"

#include <ldap.h>

#include <stdexcept>

struct libldapSearcher {
  LDAP* ld = nullptr;
};

libldapSearcher* openLibldap(const std::string& uri) {
  auto* searcher = new libldapSearcher;
  if (ldap_initialize(&searcher->ld, uri.c_str()) != LDAP_SUCCESS) throw std::runtime_error("ldap_initialize");
  int version = LDAP_VERSION3;
  // Set on the handle before its first search, because ldap_initialize does not connect yet; the
  // first operation does.
  ldap_set_option(searcher->ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  // Referrals are results to read, as for the other side, not servers to contact.
  ldap_set_option(searcher->ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
  return searcher;
}

namespace {

// The message ID is dropped, since libldapSearches accepts the result of any outstanding request.
void startSearch(LDAP* ld, const std::string& base, const std::string& filter) {
  int msgid = 0;
  int rc = ldap_search_ext(ld, base.c_str(), LDAP_SCOPE_SUBTREE, filter.c_str(), nullptr, 0, nullptr,
                           nullptr, nullptr, 0, &msgid);
  if (rc != LDAP_SUCCESS) throw std::runtime_error(ldap_err2string(rc));
}

// Every value of every entry of one complete result, as the other side reads them.
size_t readResult(LDAP* ld, LDAPMessage* result) {
  size_t values = 0;
  for (LDAPMessage* e = ldap_first_entry(ld, result); e != nullptr; e = ldap_next_entry(ld, e)) {
    char* dn = ldap_get_dn(ld, e);
    ldap_memfree(dn);
    BerElement* ber = nullptr;
    for (char* a = ldap_first_attribute(ld, e, &ber); a != nullptr; a = ldap_next_attribute(ld, e, ber)) {
      berval** vals = ldap_get_values_len(ld, e, a);
      values += static_cast<size_t>(ldap_count_values_len(vals));
      ldap_value_free_len(vals);
      ldap_memfree(a);
    }
    // The 0 keeps the buffer, which still belongs to the message; just the BerElement used for
    // walking the attributes is released.
    ber_free(ber, 0);
  }
  int err = 0;
  // The last argument, 0, leaves `result` allocated; the caller frees it with ldap_msgfree.
  ldap_parse_result(ld, result, &err, nullptr, nullptr, nullptr, nullptr, 0);
  if (err != LDAP_SUCCESS || values == 0) throw std::runtime_error("libldap search failed");
  return values;
}

}  // namespace

size_t libldapSearches(libldapSearcher* searcher, const std::string& base, const std::string& filter,
                       int outstanding, int total) {
  LDAP* ld = searcher->ld;
  int started = 0, done = 0;
  size_t values = 0;
  // With outstanding 2 and total 5, two searches start here and the loop below starts one more
  // after each of the first three results.
  for (; started < outstanding && started < total; ++started) startSearch(ld, base, filter);
  while (done < total) {
    LDAPMessage* result = nullptr;
    // The whole result (entries and done) of any outstanding search.
    int type = ldap_result(ld, LDAP_RES_ANY, LDAP_MSG_ALL, nullptr, &result);
    if (type != LDAP_RES_SEARCH_RESULT) throw std::runtime_error("ldap_result");
    values += readResult(ld, result);
    ldap_msgfree(result);
    ++done;
    if (started < total) {
      startSearch(ld, base, filter);
      ++started;
    }
  }
  return values;
}
