// The string form of RFC 4515 to a SearchFilter. The filter views a copy of
// the text it owns, and owns the values whose escapes it resolved.
#include <forward_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/ascii.h"
#include "ldap/filter/search_filter.h"
#include "ldap/ldap.h"

namespace ldap {
namespace {

Error errorCompiling() { return Error::New(ResultFilterCompile, "ldap: error compiling filter"); }
Error errorUnexpectedEnd() { return Error::New(ResultFilterCompile, "ldap: unexpected end of filter"); }
Error errorParsing() { return Error::New(ResultFilterCompile, "ldap: error parsing filter"); }

struct Parsed {
  filter::Node node;
  size_t next = 0;
  std::optional<Error> error;
  // Also set with an error: an item cut off by the end of the string still names
  // its kind, which decides the error a Not reports.
  bool named = false;
};

Parsed failed(size_t next, Error error, bool named = false) { return {filter::And{}, next, std::move(error), named}; }

class Parser {
 public:
  Parser(std::string_view text, std::forward_list<std::string>& owned) : text_(text), owned_(owned) {}

  Parsed Filter(size_t pos, int depth);

 private:
  // A value with its RFC 4515 escapes (section 3: a backslash is always followed
  // by two hex digits) resolved; nullopt for a bad escape. Values without a
  // backslash, the usual case, are viewed in place.
  std::optional<std::string_view> unescape(std::string_view raw) {
    if (raw.find('\\') == std::string_view::npos) return raw;
    std::string value;
    value.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '\\') {
        value.push_back(raw[i]);
        continue;
      }
      const int high = raw.size() - i >= 3 ? base::HexDigitValue(raw[i + 1]) : -1;
      const int low = raw.size() - i >= 3 ? base::HexDigitValue(raw[i + 2]) : -1;
      if (high < 0 || low < 0) return std::nullopt;
      value.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    }
    return owned_.emplace_front(std::move(value));
  }

  std::optional<filter::Node> substrings(std::string_view attribute, std::string_view raw);
  std::optional<filter::Node> item(uint8_t tag, std::string_view attribute, std::string_view raw);
  Parsed itemAt(size_t pos);
  Parsed set(size_t pos, std::vector<filter::Node>& operands, int depth);

  std::string_view text_;
  std::forward_list<std::string>& owned_;
};

// The raw value holds at least one unescaped asterisk. Empty pieces between
// asterisks carry nothing and are left out (RFC 4511 components must say
// something), except that a value of asterisks only keeps one empty "any" so
// that it still has a component.
std::optional<filter::Node> Parser::substrings(std::string_view attribute, std::string_view raw) {
  filter::Substrings out{attribute, std::nullopt, {}, std::nullopt};
  size_t start = 0;
  for (bool first = true;; first = false) {
    const size_t star = raw.find('*', start);
    const bool last = star == std::string_view::npos;
    const std::string_view piece = raw.substr(start, last ? std::string_view::npos : star - start);
    if (!piece.empty()) {
      const auto value = unescape(piece);
      if (!value) return std::nullopt;
      if (first) {
        out.Initial = value;
      } else if (last) {
        out.Final = value;
      } else {
        out.Any.push_back(*value);
      }
    }
    if (last) break;
    start = star + 1;
  }
  if (!out.Initial && !out.Final && out.Any.empty()) out.Any.emplace_back();
  return filter::Node(std::move(out));
}

// nullopt for a defect.
std::optional<filter::Node> Parser::item(uint8_t tag, std::string_view attribute, std::string_view raw) {
  if (tag == FilterEqualityMatch) {
    if (raw == "*") return filter::Present{attribute};
    if (raw.empty()) return std::nullopt;
    if (raw.find('*') != std::string_view::npos) return substrings(attribute, raw);
  }
  // Ordering and approximate values keep an unescaped "*" as an ordinary octet.
  const auto value = unescape(raw);
  if (!value) return std::nullopt;
  switch (tag) {
    case FilterEqualityMatch: return filter::Equality{attribute, *value};
    case FilterGreaterOrEqual: return filter::GreaterOrEqual{attribute, *value};
    case FilterLessOrEqual: return filter::LessOrEqual{attribute, *value};
    default: return filter::Approx{attribute, *value};
  }
}

// An item starts at pos and ends at the next ")": attribute, operator, value.
Parsed Parser::itemAt(size_t pos) {
  std::optional<uint8_t> tag;
  size_t attributeEnd = pos;
  size_t valueStart = pos;
  size_t i = pos;
  while (i < text_.size() && text_[i] != ')') {
    const char c = text_[i];
    if (tag) {
      ++i;
      continue;
    }
    if (c == '=') {
      tag = FilterEqualityMatch;
      attributeEnd = i;
      valueStart = i + 1;
      i += 1;
      continue;
    }
    if (c == '>' || c == '<' || c == '~') {
      if (i + 1 >= text_.size()) return failed(i, errorCompiling());
      if (text_[i + 1] == '=') {
        tag = c == '>' ? FilterGreaterOrEqual : c == '<' ? FilterLessOrEqual : FilterApproxMatch;
        attributeEnd = i;
        valueStart = i + 2;
        i += 2;
        continue;
      }
    }
    ++i;
  }
  if (i >= text_.size()) return failed(i, errorUnexpectedEnd(), tag.has_value());
  if (!tag) return failed(i, errorParsing());
  auto node = item(*tag, text_.substr(pos, attributeEnd - pos), text_.substr(valueStart, i - valueStart));
  if (!node) return failed(i + 1, errorCompiling());
  return {std::move(*node), i + 1, std::nullopt, true};
}

// Reads the operands "(F)(F)..." starting at pos; the character after them
// (normally the closing ")") is passed over.
Parsed Parser::set(size_t pos, std::vector<filter::Node>& operands, int depth) {
  while (pos < text_.size() && text_[pos] == '(') {
    Parsed operand = Filter(pos + 1, depth + 1);
    if (operand.error) return failed(pos, std::move(*operand.error), true);
    operands.push_back(std::move(operand.node));
    pos = operand.next;
  }
  if (pos >= text_.size()) return failed(pos, errorUnexpectedEnd(), true);
  return {filter::And{}, pos + 1, std::nullopt, true};
}

// The filter that starts at pos, just after its "(".
Parsed Parser::Filter(size_t pos, int depth) {
  if (depth > MaxFilterDepth) return failed(pos, errorCompiling());
  // Doubled parentheses: "((a=1))" reads as "(a=1)", each extra "(" passing over
  // one character after the inner filter. Counted, not recursed, so that any
  // number of them costs no stack.
  size_t doubled = 0;
  while (pos < text_.size() && text_[pos] == '(') {
    ++doubled;
    ++pos;
  }
  if (pos >= text_.size()) return failed(pos, errorCompiling());

  Parsed result;
  switch (text_[pos]) {
    case '&':
    case '|': {
      std::vector<filter::Node> operands;
      result = set(pos + 1, operands, depth);
      if (!result.error) {
        result.node = text_[pos] == '&' ? filter::Node(filter::And{std::move(operands)})
                                        : filter::Node(filter::Or{std::move(operands)});
      }
      break;
    }
    case '!': {
      Parsed operand = Filter(pos + 1, depth + 1);
      if (!operand.named) {
        result = failed(operand.next, errorCompiling());
      } else if (operand.error) {
        result = failed(operand.next, std::move(*operand.error), true);
      } else {
        result = {filter::Not(std::move(operand.node)), operand.next, std::nullopt, true};
      }
      break;
    }
    default:
      result = itemAt(pos);
      break;
  }
  result.next += doubled;
  return result;
}

}  // namespace

Result<SearchFilter> ParseFilter(std::string_view text) {
  if (text.empty() || text[0] != '(') {
    return unexpected(Error::New(ResultFilterCompile, "ldap: filter does not start with an '('"));
  }
  std::forward_list<std::string> owned;
  const std::string_view copy = owned.emplace_front(text);
  Parsed parsed = Parser(copy, owned).Filter(1, 1);
  if (parsed.error) return unexpected(std::move(*parsed.error));
  if (parsed.next > text.size()) {
    // A doubled parenthesis whose closing character is missing.
    return unexpected(errorUnexpectedEnd());
  }
  if (parsed.next != text.size()) {
    return unexpected(Error::New(ResultFilterCompile, "ldap: finished compiling filter with extra at end: " +
                                                          std::string(text.substr(parsed.next))));
  }
  return SearchFilter(std::move(parsed.node), std::move(owned), true, text.size());
}

}  // namespace ldap
