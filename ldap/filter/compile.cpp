#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "ldap/filter/detail/elements.h"
#include "ldap/filter/filter.h"
#include "ldap/ldap.h"

namespace ldap {
namespace {

struct Compiled {
  // May be set together with an error: an item cut off by the end of the string
  // still names its kind, which decides the error a Not reports.
  ber::PacketPtr element;
  size_t next = 0;
  std::optional<Error> error;
};

Error errorCompiling() { return Error::New(ResultFilterCompile, "ldap: error compiling filter"); }
Error errorUnexpectedEnd() { return Error::New(ResultFilterCompile, "ldap: unexpected end of filter"); }
Error errorParsing() { return Error::New(ResultFilterCompile, "ldap: error parsing filter"); }

// A value with its RFC 4515 escapes (section 3: a backslash is always followed by
// two hex digits) resolved. Values without a backslash, the usual case, are
// viewed in place rather than copied.
class Unescaped {
 public:
  explicit Unescaped(std::string_view raw) : view_(raw) {
    if (raw.find('\\') == std::string_view::npos) return;
    owned_.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '\\') {
        owned_.push_back(raw[i]);
        continue;
      }
      const int high = raw.size() - i >= 3 ? base::HexDigitValue(raw[i + 1]) : -1;
      const int low = raw.size() - i >= 3 ? base::HexDigitValue(raw[i + 2]) : -1;
      if (high < 0 || low < 0) {
        valid_ = false;
        return;
      }
      owned_.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    }
    view_ = owned_;
  }
  Unescaped(const Unescaped&) = delete;
  Unescaped& operator=(const Unescaped&) = delete;

  [[nodiscard]] bool Valid() const { return valid_; }
  [[nodiscard]] std::string_view View() const { return view_; }

 private:
  std::string owned_;
  std::string_view view_;
  bool valid_ = true;
};

// The raw value holds at least one unescaped asterisk. Empty pieces between
// asterisks carry nothing and are left out (RFC 4511 components must say something),
// except that a value of asterisks only keeps one empty "any" so that it still
// has a component.
ber::PacketPtr compileSubstrings(std::string_view attribute, std::string_view raw) {
  std::vector<std::string_view> pieces;
  for (size_t start = 0;;) {
    const size_t star = raw.find('*', start);
    pieces.push_back(raw.substr(start, star == std::string_view::npos ? std::string_view::npos
                                                                       : star - start));
    if (star == std::string_view::npos) break;
    start = star + 1;
  }
  auto sequence = newSubstringsSequence();
  auto addComponent = [&](uint8_t tag, std::string_view piece) {
    const Unescaped value(piece);
    if (!value.Valid()) return false;
    appendSubstringComponent(*sequence, tag, value.View());
    return true;
  };
  bool ok = true;
  size_t components = 0;
  for (size_t i = 0; i < pieces.size() && ok; ++i) {
    if (pieces[i].empty()) continue;
    ++components;
    if (i == 0) {
      ok = addComponent(FilterSubstringsInitial, pieces[i]);
    } else if (i + 1 == pieces.size()) {
      ok = addComponent(FilterSubstringsFinal, pieces[i]);
    } else {
      ok = addComponent(FilterSubstringsAny, pieces[i]);
    }
  }
  if (!ok) return nullptr;
  if (components == 0) appendSubstringComponent(*sequence, FilterSubstringsAny, "");
  return newSubstrings(attribute, std::move(sequence));
}

// Builds the element of one item, or nullptr for a defect.
ber::PacketPtr newItem(uint8_t tag, std::string_view attribute, std::string_view raw) {
  if (tag == FilterEqualityMatch) {
    if (raw == "*") return newPresent(attribute);
    if (raw.empty()) return nullptr;
    if (raw.find('*') != std::string_view::npos) return compileSubstrings(attribute, raw);
  }
  // Ordering and approximate values keep an unescaped "*" as an ordinary octet.
  const Unescaped value(raw);
  if (!value.Valid()) return nullptr;
  return newAssertion(tag, attribute, value.View());
}

// An item starts at pos and ends at the next ")": attribute, operator, value.
Compiled compileItem(std::string_view filter, size_t pos) {
  std::optional<uint8_t> tag;
  size_t attributeEnd = pos;
  size_t valueStart = pos;
  size_t i = pos;
  while (i < filter.size() && filter[i] != ')') {
    const char c = filter[i];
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
      if (i + 1 >= filter.size()) return {nullptr, i, errorCompiling()};
      if (filter[i + 1] == '=') {
        tag = c == '>' ? FilterGreaterOrEqual : c == '<' ? FilterLessOrEqual : FilterApproxMatch;
        attributeEnd = i;
        valueStart = i + 2;
        i += 2;
        continue;
      }
    }
    ++i;
  }
  if (i >= filter.size()) {
    return {tag ? newFilterElement(*tag) : nullptr, i, errorUnexpectedEnd()};
  }
  if (!tag) return {nullptr, i, errorParsing()};
  auto element = newItem(*tag, filter.substr(pos, attributeEnd - pos),
                         filter.substr(valueStart, i - valueStart));
  if (!element) return {nullptr, i + 1, errorCompiling()};
  return {element, i + 1, std::nullopt};
}

Compiled compileFilter(std::string_view filter, size_t pos, int depth);

struct SetEnd {
  size_t next = 0;
  std::optional<Error> error;
};

// Appends the operands "(F)(F)..." starting at pos; the character after them
// (normally the closing ")") is passed over.
SetEnd compileFilterSet(std::string_view filter, size_t pos, ber::Packet& parent, int depth) {
  while (pos < filter.size() && filter[pos] == '(') {
    Compiled operand = compileFilter(filter, pos + 1, depth + 1);
    if (operand.error) return {pos, std::move(operand.error)};
    parent.AppendChild(operand.element);
    pos = operand.next;
  }
  if (pos >= filter.size()) return {pos, errorUnexpectedEnd()};
  return {pos + 1, std::nullopt};
}

// Compiles the filter that starts at pos, just after its "(".
Compiled compileFilter(std::string_view filter, size_t pos, int depth) {
  if (depth > MaxFilterDepth) return {nullptr, pos, errorCompiling()};
  // Doubled parentheses: "((a=1))" reads as "(a=1)", each extra "(" passing over
  // one character after the inner filter. Counted, not recursed, so that any
  // number of them costs no stack.
  size_t doubled = 0;
  while (pos < filter.size() && filter[pos] == '(') {
    ++doubled;
    ++pos;
  }
  if (pos >= filter.size()) return {nullptr, pos, errorCompiling()};

  Compiled result;
  switch (filter[pos]) {
    case '&':
    case '|': {
      auto element = newFilterElement(filter[pos] == '&' ? FilterAnd : FilterOr);
      SetEnd end = compileFilterSet(filter, pos + 1, *element, depth);
      result = {element, end.next, std::move(end.error)};
      break;
    }
    case '!': {
      Compiled operand = compileFilter(filter, pos + 1, depth + 1);
      if (!operand.element) {
        result = {nullptr, operand.next, errorCompiling()};
        break;
      }
      auto element = newFilterElement(FilterNot);
      element->AppendChild(operand.element);
      result = {element, operand.next, std::move(operand.error)};
      break;
    }
    default:
      result = compileItem(filter, pos);
      break;
  }
  result.next += doubled;
  return result;
}

}  // namespace

Result<ber::PacketPtr> CompileFilter(std::string_view filter) {
  if (filter.empty() || filter[0] != '(') {
    return unexpected(Error::New(ResultFilterCompile, "ldap: filter does not start with an '('"));
  }
  Compiled compiled = compileFilter(filter, 1, 1);
  if (compiled.error) return unexpected(std::move(*compiled.error));
  if (compiled.next > filter.size()) {
    // A doubled parenthesis whose closing character is missing.
    return unexpected(errorUnexpectedEnd());
  }
  if (compiled.next != filter.size()) {
    return unexpected(Error::New(ResultFilterCompile,
                                 "ldap: finished compiling filter with extra at end: " +
                                     std::string(filter.substr(compiled.next))));
  }
  return compiled.element;
}

}  // namespace ldap
