#pragma once
// Search filters: the string form of RFC 4515 <-> the BER form of RFC 4511
// (section 4.5.1.7), and evaluation of a compiled filter against an entry; the
// operations on trees and strings, made of those on SearchFilter.
//
// String form read and written here: (&F...), (|F...), (!F), (a=v), (a=*),
// (a>=v), (a<=v), (a~=v) and substrings such as (a=x*y*z). Attribute names are
// copied octet for octet; values carry the RFC 4515 escapes \XX (two hex digits).
// No whitespace is trimmed and no case is changed. Extensible match is not
// supported. All functions are pure and may run on any number of threads.
#include <cstdint>
#include <string>
#include <string_view>

#include "ber/element.h"
#include "ber/packet.h"
#include "ldap/error.h"
#include "ldap/filter/search_filter.h"
#include "ldap/records.h"

namespace ldap {

// String to element. The elements are context-class with the FilterMap tag;
// attribute and value are universal octet strings. "*" alone makes a Present
// element; other unescaped asterisks make
// a Substrings element holding every non-empty component in order (initial,
// any..., final; a value of asterisks only gives one empty "any"). Errors carry
// ResultFilterCompile (201) with the messages:
//   "ldap: filter does not start with an '('"      empty or no leading "("
//   "ldap: finished compiling filter with extra at end: " + the rest
//   "ldap: unexpected end of filter"               the string ends inside a filter
//   "ldap: error parsing filter"                   an item without an operator
//   "ldap: error compiling filter"                 anything else (empty equality value,
//                                                  bad escape, nesting too deep, ...)
[[nodiscard]] Result<ber::PacketPtr> CompileFilter(std::string_view filter);

// Element to string, by tag (the class is not looked at). Values are written with
// the escapes \28 \29 \2a \5c \00 for ( ) * \ and NUL, so every element that
// CompileFilter builds compiles back to the same octets. Unknown tags give "()".
// Errors carry ResultFilterDecompile (202), "ldap: error decompiling filter": a
// missing child, a Not without exactly one operand, an empty or misordered
// substring sequence, nesting too deep.
[[nodiscard]] Result<std::string> DecompileFilter(const ber::Packet& packet);
// The same straight from a view of received octets.
[[nodiscard]] Result<std::string> DecompileFilter(const ber::Element& element);

// Evaluates a compiled filter; names and values are compared without regard to
// letter case (EqualFold, ldap/casefold.h), and an entry matches an assertion when
// some value of some attribute of that name does:
//   Equality, Approx  equal after lower-casing (no phonetic matching)
//   Present           an attribute of that name exists, with or without values
//   Substrings        initial, every any in order, final, none overlapping
//   >=, <=            as integers when both sides are decimal integers (optional
//                     '-', any length), else by lower-cased octet order
//   And, Or, Not      And stops at the first non-match; Or evaluates every operand
// Extensible match, unknown tags and malformed elements (a Not without exactly one
// operand, substring components out of order) give ResultCode 1 (Operations
// Error) where evaluation reaches them, passed up through And, Or and Not.
[[nodiscard]] FilterMatch ServerApplyFilter(const ber::Packet& filter, const Entry& entry);

// A search request's filter as text: Filter as given, else CompiledFilter
// printed (a received request's filter is text only where someone asks).
[[nodiscard]] std::string FilterText(const SearchRequest& request);

// Whether some attribute named `attribute` holds `value`, both compared as an
// Equality Match compares them (a Compare request asks exactly this).
[[nodiscard]] bool HasEqualValue(const Entry& entry, std::string_view attribute,
                                 std::string_view value);

// The object class a filter asks for, lower-cased ("" when none): the value of an
// objectClass equality, the last one found through And, Or and Not (negation is
// ignored). Compile errors are returned as they are.
[[nodiscard]] Result<std::string> GetFilterType(std::string_view filter);

}  // namespace ldap
