#pragma once
// Distinguished names compared as RFC 4514 names rather than as text, so that
// "CN=Alice, OU=Staff,DC=Example,DC=com" and "cn=alice,ou=staff,dc=example,dc=com"
// are one name. Pure functions; safe on any number of threads.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ldap {

// The form used for comparison: attribute types and values lower-cased (Unicode
// simple mapping), blanks around ',', '+' and '=' dropped, escapes resolved and
// written back one way only (\, \+ \" \\ \; \< \> anywhere, a leading "#" or
// blank and a trailing blank as "\#" "\ ", NUL as \00, everything else as
// itself), the attributes of a multi-valued RDN in sorted order, "#hex" values
// in lower-case hex. "" (and blanks only) is the root, "". nullopt when
// malformed: an empty RDN, a type that is neither a name nor a numeric OID, a
// bad escape, an unescaped '"' ';' '<' '>' or NUL in a value.
[[nodiscard]] std::optional<std::string> NormalizeDN(std::string_view dn);

// The RDNs of NormalizeDN(dn), left to right, each in that normal form
// ("cn=smith\, john"); empty for the root; nullopt when malformed.
[[nodiscard]] std::optional<std::vector<std::string>> SplitDN(std::string_view dn);

// A raw attribute value (no escapes) as it appears in a normalized RDN after its
// "type=": lower-cased, with the escapes of NormalizeDN.
[[nodiscard]] std::string NormalizeDNValue(std::string_view value);

// Whether entryDN lies within a search of baseDN with that scope (ScopeBaseObject:
// the base itself; ScopeSingleLevel: its direct children; ScopeWholeSubtree: the
// base and everything below it; the root "" is above every DN). Compared as
// normalized DNs; false when either is malformed or the scope is unknown.
[[nodiscard]] bool InScope(int scope, std::string_view entryDN, std::string_view baseDN);

}  // namespace ldap
