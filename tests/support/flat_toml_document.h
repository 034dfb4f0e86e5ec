#pragma once
// The document the plain-subset reader saw, rebuilt as a table, so that it can
// be compared with what the full parser makes of the same text.
#include <optional>
#include <string_view>

#include <toml++/toml.h>

#include "service/config/flat_toml.h"

namespace testtoml {

// nullopt when the reader left the text to the full parser.
inline std::optional<toml::table> FlatDocument(std::string_view text) {
  toml::table root;
  toml::table* current = &root;
  const veyrun::FlatTOMLVisitor visit{
      [&](std::string_view name, bool arrayOfTables) {
        if (!arrayOfTables) {
          current = root.insert(name, toml::table{}).first->second.as_table();
          return true;
        }
        toml::array* list = root.insert(name, toml::array{}).first->second.as_array();
        list->push_back(toml::table{});
        current = list->back().as_table();
        return true;
      },
      [&](std::string_view key, const toml::node& value) {
        value.visit([&](const auto& v) { current->insert(key, v); });
        return true;
      }};
  if (!veyrun::ReadFlatTOML(text, visit)) return std::nullopt;
  return root;
}

}  // namespace testtoml
