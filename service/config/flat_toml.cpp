#include "service/config/flat_toml.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace veyrun {

namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }
bool bareKeyChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}
// What may end a value: nothing is glued to it.
bool delimiter(std::string_view rest) {
  return rest.empty() || blank(rest[0]) || rest[0] == ',' || rest[0] == ']' || rest[0] == '#';
}

// One line of the text, consumed from the front.
struct cursor {
  std::string_view rest;

  void skipBlanks() {
    while (!rest.empty() && blank(rest[0])) rest.remove_prefix(1);
  }
  bool take(char c) {
    if (rest.empty() || rest[0] != c) return false;
    rest.remove_prefix(1);
    return true;
  }
  // Blanks, then the end of the line or a comment.
  [[nodiscard]] bool atEnd() {
    skipBlanks();
    return rest.empty() || rest[0] == '#';
  }
  std::string_view bareKey() {
    size_t n = 0;
    while (n < rest.size() && bareKeyChar(rest[n])) ++n;
    const std::string_view key = rest.substr(0, n);
    rest.remove_prefix(n);
    return key;
  }
  std::optional<std::string> string() {
    if (!take('"')) return std::nullopt;
    std::string out;
    for (;;) {
      if (rest.empty()) return std::nullopt;
      const char c = rest[0];
      rest.remove_prefix(1);
      if (c == '"') break;
      if (c == '\t') return std::nullopt;
      if (c == '\\') {
        if (rest.empty() || (rest[0] != '"' && rest[0] != '\\')) return std::nullopt;
        out.push_back(rest[0]);
        rest.remove_prefix(1);
        continue;
      }
      out.push_back(c);
    }
    if (!delimiter(rest)) return std::nullopt;  // """ starts a multi-line string
    return out;
  }
  std::optional<int64_t> integer() {
    const bool negative = take('-');
    size_t n = 0;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
    if (n == 0 || (n > 1 && rest[0] == '0') || !delimiter(rest.substr(n))) return std::nullopt;
    // Gathered as a negative number, which reaches one further than a positive one.
    int64_t value = 0;
    constexpr int64_t lowest = std::numeric_limits<int64_t>::min();
    for (size_t i = 0; i < n; ++i) {
      const int digit = rest[i] - '0';
      if (value < (lowest + digit) / 10) return std::nullopt;
      value = value * 10 - digit;
    }
    rest.remove_prefix(n);
    if (negative) return value;
    if (value == lowest) return std::nullopt;
    return -value;
  }
  std::optional<bool> boolean() {
    for (const bool b : {true, false}) {
      const std::string_view word = b ? "true" : "false";
      if (rest.starts_with(word) && delimiter(rest.substr(word.size()))) {
        rest.remove_prefix(word.size());
        return b;
      }
    }
    return std::nullopt;
  }
  // A string, an integer or a boolean, handed to add as its own type; false
  // when there is none or add returns false.
  template <class Add>
  bool scalar(Add&& add) {
    if (!rest.empty() && rest[0] == '"') {
      auto s = string();
      return s && add(std::move(*s));
    }
    if (!rest.empty() && (rest[0] == 't' || rest[0] == 'f')) {
      auto b = boolean();
      return b && add(*b);
    }
    auto i = integer();
    return i && add(*i);
  }
  bool array(toml::array& out) {
    if (!take('[')) return false;
    skipBlanks();
    while (!take(']')) {
      if (!scalar([&](auto v) {
            out.push_back(std::move(v));
            return true;
          }))
        return false;
      skipBlanks();
      if (take(',')) {
        skipBlanks();
        continue;
      }
      if (!take(']')) return false;
      break;
    }
    return delimiter(rest);
  }
};

// The names already used where one more would clash.
struct names {
  std::vector<std::string_view> rootKeys, tables, arraysOfTables, tableKeys;

  static bool has(const std::vector<std::string_view>& list, std::string_view name) {
    return std::find(list.begin(), list.end(), name) != list.end();
  }
  bool header(std::string_view name, bool arrayOfTables) {
    if (has(rootKeys, name) || has(arrayOfTables ? tables : arraysOfTables, name)) return false;
    auto& same = arrayOfTables ? arraysOfTables : tables;
    if (!arrayOfTables && has(same, name)) return false;
    if (!has(same, name)) same.push_back(name);
    tableKeys.clear();
    return true;
  }
  bool key(std::string_view name, bool inTable) {
    auto& keys = inTable ? tableKeys : rootKeys;
    if (has(keys, name)) return false;
    keys.push_back(name);
    return true;
  }
};

bool printableLine(std::string_view line) {
  return std::all_of(line.begin(), line.end(), [](char c) { return c == '\t' || (c >= 0x20 && c < 0x7f); });
}

}  // namespace

bool ReadFlatTOML(std::string_view text, const FlatTOMLVisitor& visit) {
  names used;
  bool inTable = false;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    cursor line{text.substr(0, end)};
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!printableLine(line.rest)) return false;
    if (line.atEnd()) continue;
    if (line.take('[')) {
      const bool arrayOfTables = line.take('[');
      const std::string_view name = line.bareKey();
      if (name.empty() || !line.take(']') || (arrayOfTables && !line.take(']')) || !line.atEnd()) return false;
      if (!used.header(name, arrayOfTables) || !visit.Table(name, arrayOfTables)) return false;
      inTable = true;
      continue;
    }
    const std::string_view key = line.bareKey();
    line.skipBlanks();
    if (key.empty() || !line.take('=')) return false;
    line.skipBlanks();
    if (!used.key(key, inTable)) return false;
    bool ok = false;
    if (!line.rest.empty() && line.rest[0] == '[') {
      toml::array values;
      ok = line.array(values) && line.atEnd() && visit.Key(key, values);
    } else {
      ok = line.scalar([&](auto v) {
        const toml::value<decltype(v)> node(std::move(v));
        return line.atEnd() && visit.Key(key, node);
      });
    }
    if (!ok) return false;
  }
  return true;
}

}  // namespace veyrun
