#pragma once
// A reader for the plain subset of TOML that large, generated configurations
// are written in, without building a document: a million users are read in a
// fraction of the time and memory a full parse takes. Whatever it accepts, a
// full TOML parser reads as the same document; for anything else it stops, and
// the caller parses the text in full (which also words the errors).
//
// The subset, line by line (lines end in "\n"; blanks are spaces and tabs):
// - blank lines and comments ("#" and printable ASCII or tabs);
// - headers "[name]" and "[[name]]" of a bare key, then blanks or a comment;
// - "key = value" with a bare key (A-Z a-z 0-9 _ -), then blanks or a comment;
//   the value a string ("..." of printable ASCII, escapes \" and \\ only), a
//   decimal integer (no "+", leading zero or "_") that fits 64 bits, true or
//   false, or an array of those on the same line.
// Keys come before the first header or belong to the last one; a key twice in
// one table, a table header twice, or a name used both for a key and a table,
// or for a table and an array of tables, is left to the full parser.
#include <functional>
#include <string_view>

#include <toml++/toml.h>

namespace veyrun {

struct FlatTOMLVisitor {
  // A header; returning false stops the reading as outside the subset.
  std::function<bool(std::string_view name, bool arrayOfTables)> Table;
  // A key of the last table (or of the root before any header), with its value.
  std::function<bool(std::string_view key, const toml::node& value)> Key;
};

// True when the whole text is in the subset and no callback returned false.
// The callbacks may have been called either way.
[[nodiscard]] bool ReadFlatTOML(std::string_view text, const FlatTOMLVisitor& visit);

}  // namespace veyrun
