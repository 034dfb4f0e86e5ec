#pragma once
// Entries and search results printed to standard output, one attribute a line:
// "<indent>DN: <dn>" then "<indent+2><name>: [<value> <value>]" (PrettyPrint),
// the same without indents (Print).
#include <cstdio>
#include <string>

#include "ldap/records.h"

namespace testrecords {

inline void writeOut(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

inline std::string attributeLine(const ldap::EntryAttribute& a, int indent) {
  std::string line(indent > 0 ? static_cast<size_t>(indent) : 0, ' ');
  line += a.Name + ": [";
  for (size_t i = 0; i < a.Values.size(); ++i) line += (i > 0 ? " " : "") + a.Values[i];
  return line + "]\n";
}

inline void PrettyPrint(const ldap::EntryAttribute& a, int indent) { writeOut(attributeLine(a, indent)); }
inline void Print(const ldap::EntryAttribute& a) { PrettyPrint(a, 0); }

inline void PrettyPrint(const ldap::Entry& e, int indent) {
  writeOut(std::string(indent > 0 ? static_cast<size_t>(indent) : 0, ' ') + "DN: " + e.DN + "\n");
  for (const auto& a : e.Attributes) {
    if (a) PrettyPrint(*a, indent + 2);
  }
}

// Print keeps every attribute at the left margin, as the DN.
inline void Print(const ldap::Entry& e) {
  writeOut("DN: " + e.DN + "\n");
  for (const auto& a : e.Attributes) {
    if (a) Print(*a);
  }
}

inline void PrettyPrint(const ldap::SearchResult& r, int indent) {
  for (const auto& e : r.Entries) {
    if (e) PrettyPrint(*e, indent);
  }
}

inline void Print(const ldap::SearchResult& r) {
  for (const auto& e : r.Entries) {
    if (e) Print(*e);
  }
}

}  // namespace testrecords
