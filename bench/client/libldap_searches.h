#pragma once
// libldap's side of the client benchmark, in a file of its own: <ldap.h> declares
// `struct ldap`, which clashes with this project's namespace.
#include <cstddef>
#include <string>

struct libldapSearcher;

// One connection (LDAPv3, anonymous). Throws std::runtime_error on failure.
libldapSearcher* openLibldap(const std::string& uri);
// Runs `total` subtree searches with `outstanding` of them in flight at a time,
// reading every value of every entry; returns the number of values read.
size_t libldapSearches(libldapSearcher* searcher, const std::string& base, const std::string& filter,
                       int outstanding, int total);
