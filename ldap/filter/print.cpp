// A SearchFilter to its string form.
#include <string>
#include <string_view>

#include "base/octet_set.h"
#include "ldap/filter/search_filter.h"

namespace ldap {
namespace {

// RFC 4515 section 3: the octets that must be escaped in a value.
constexpr base::OctetSet mustEscape(std::string_view("()*\\\0", 5));

// Appends value with its special octets as a backslash and two hex digits: "a(b)" becomes
// "a\28b\29". The switch and mustEscape must list the same octets, because a value that AnyIn
// passes over never reaches the switch.
void appendEscaped(std::string& out, std::string_view value) {
  // Most values have none of them: copied whole.
  if (!mustEscape.AnyIn(value)) {
    out += value;
    return;
  }
  for (char c : value) {
    switch (c) {
      case '(': out += "\\28"; break;
      case ')': out += "\\29"; break;
      case '*': out += "\\2a"; break;
      case '\\': out += "\\5c"; break;
      case '\0': out += "\\00"; break;
      default: out.push_back(c); break;
    }
  }
}

// Only the value is escaped; the attribute and operator go out as they are.
void appendAssertion(std::string& out, std::string_view attribute, std::string_view op, std::string_view value) {
  out += attribute;
  out += op;
  appendEscaped(out, value);
}

// Writes what stands between a node's parentheses, which AppendFilterText adds. Operands go back
// through AppendFilterText, so each nested filter gets its own pair.
struct Printer {
  std::string& out;

  void operator()(const filter::And& f) const { operands('&', f.Operands); }
  void operator()(const filter::Or& f) const { operands('|', f.Operands); }
  void operator()(const filter::Not& f) const {
    out.push_back('!');
    AppendFilterText(out, f.Operand());
  }
  void operator()(const filter::Equality& f) const { appendAssertion(out, f.Attribute, "=", f.Value); }
  void operator()(const filter::GreaterOrEqual& f) const { appendAssertion(out, f.Attribute, ">=", f.Value); }
  void operator()(const filter::LessOrEqual& f) const { appendAssertion(out, f.Attribute, "<=", f.Value); }
  void operator()(const filter::Approx& f) const { appendAssertion(out, f.Attribute, "~=", f.Value); }
  void operator()(const filter::Present& f) const {
    out += f.Attribute;
    out += "=*";
  }
  void operator()(const filter::Substrings& f) const {
    out += f.Attribute;
    out.push_back('=');
    if (f.Initial) appendEscaped(out, *f.Initial);
    // This asterisk is written whatever parts exist, and one more follows each middle part:
    // Initial "a", Any "b" and Final "c" give a*b*c, while Any "b" alone gives *b*. Asterisks
    // inside a part are escaped, so they cannot be taken for separators.
    out.push_back('*');
    for (const std::string_view any : f.Any) {
      appendEscaped(out, any);
      out.push_back('*');
    }
    if (f.Final) appendEscaped(out, *f.Final);
  }
  // No string form here.
  void operator()(const filter::Extensible& /*unused*/) const {}

  void operands(char op, const std::vector<filter::Node>& nodes) const {
    // The operator comes once, before all operands, as in (&(a=1)(b=2)); an empty list prints as
    // (&) or (|).
    out.push_back(op);
    for (const auto& node : nodes) AppendFilterText(out, node);
  }
};

}  // namespace

// Adds to what out already holds, which lets nested filters share one buffer. It and Printer call
// each other, so the stack used grows with the filter's nesting.
void AppendFilterText(std::string& out, const filter::Node& node) {
  out.push_back('(');
  std::visit(Printer{out}, node);
  out.push_back(')');
}

std::string PrintFilter(const SearchFilter& filter) {
  std::string out;
  // About the room of the encoding or the text: one allocation, not a growing string.
  out.reserve(filter.SizeHint());
  AppendFilterText(out, filter.Root());
  return out;
}

}  // namespace ldap
