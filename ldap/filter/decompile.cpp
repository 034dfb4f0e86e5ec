#include <string>
#include <string_view>

#include "base/octet_set.h"
#include "ber/element.h"
#include "ldap/filter/filter.h"
#include "ldap/ldap.h"

namespace ldap {
namespace {

// RFC 4515 section 3: the octets that must be escaped in a value.
constexpr base::OctetSet mustEscape(std::string_view("()*\\\0", 5));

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

// The two forms a filter is read from: a decoded tree and a view of received
// octets. Each gives a node's tag, its children in order and its Data.
struct PacketForm {
  using Node = ber::Packet;
  static uint8_t tag(const Node& p) { return p.Tag; }
  static size_t count(const Node& p) { return p.Children.size(); }
  // Calls f on each child in order until it returns false; false for a missing child too.
  template <class F>
  static bool each(const Node& p, F&& f) {
    for (const auto& c : p.Children) {
      if (!c || !f(*c)) return false;
    }
    return true;
  }
  // Empty because the packet already owns its children, so child() can point straight at them.
  struct Slot {};
  static const Node* child(const Node& p, size_t index, Slot& /*unused*/) {
    return index < p.Children.size() ? p.Children[index].get() : nullptr;
  }
  static void appendData(std::string& out, const Node& p) { out += p.Data; }
  static void appendEscapedData(std::string& out, const Node& p) { appendEscaped(out, p.Data); }
};

struct ElementForm {
  using Node = ber::Element;
  static uint8_t tag(const Node& e) { return e.Tag(); }
  static size_t count(const Node& e) { return e.ChildCount(); }
  template <class F>
  static bool each(const Node& e, F&& f) {
    for (const ber::Element c : e) {
      if (!f(c)) return false;
    }
    return true;
  }
  // Views are values: the child is copied into slot.
  using Slot = ber::Element;
  // Walks from the first child up to index. The returned pointer refers to slot, so it is valid
  // only while slot lives and is not reused.
  static const Node* child(const Node& e, size_t index, Slot& slot) {
    size_t i = 0;
    for (const ber::Element c : e) {
      if (i++ == index) {
        slot = c;
        return &slot;
      }
    }
    return nullptr;
  }
  static void appendData(std::string& out, const Node& e) { ber::AppendData(out, e); }
  static void appendEscapedData(std::string& out, const Node& e) {
    if (!e.Constructed()) return appendEscaped(out, e.Content());
    // A constructed element's data is gathered apart from out, because escaping must touch only
    // this value and not the filter syntax already written.
    std::string data;
    ber::AppendData(data, e);
    appendEscaped(out, data);
  }
};

// RFC 4511 4.5.1.7.2: at most one initial (first) and one final (last), any
// number of "any" between them.
template <class Form>
bool appendSubstrings(std::string& out, const typename Form::Node& sequence) {
  const size_t n = Form::count(sequence);
  if (n == 0) return false;
  size_t i = 0;
  // Each asterisk is written once, by the component before it, or by the first component when that
  // is not an initial. Initial "a", any "b", final "c" give "a*b*c"; a lone final "c" gives "*c".
  return Form::each(sequence, [&](const typename Form::Node& component) {
    const uint8_t tag = Form::tag(component);
    switch (tag) {
      case FilterSubstringsInitial:
        if (i != 0) return false;
        Form::appendEscapedData(out, component);
        out.push_back('*');
        break;
      case FilterSubstringsAny:
        if (i == 0) out.push_back('*');
        Form::appendEscapedData(out, component);
        out.push_back('*');
        break;
      case FilterSubstringsFinal:
        if (i + 1 != n) return false;
        if (i == 0) out.push_back('*');
        Form::appendEscapedData(out, component);
        break;
      default:
        return false;
    }
    ++i;
    return true;
  });
}

template <class Form>
bool decompileFilter(std::string& out, const typename Form::Node& p, int depth) {
  using Node = typename Form::Node;
  // The top filter has depth 1, so MaxFilterDepth nested levels are accepted and one more fails.
  if (depth > MaxFilterDepth) return false;
  out.push_back('(');
  const uint8_t tag = Form::tag(p);
  // Two slots, so that fetching the value does not overwrite the attribute while both pointers are
  // in use.
  typename Form::Slot first, second;
  switch (tag) {
    case FilterAnd:
    case FilterOr:
      out.push_back(tag == FilterAnd ? '&' : '|');
      // Operands bring their own parentheses, giving "(&(a=1)(b=2))"; with no operands the result
      // is "(&)".
      if (!Form::each(p, [&](const Node& operand) { return decompileFilter<Form>(out, operand, depth + 1); }))
        return false;
      break;
    case FilterNot: {
      // RFC 4511 4.5.1: a Not holds exactly one filter.
      const Node* operand = Form::count(p) == 1 ? Form::child(p, 0, first) : nullptr;
      out.push_back('!');
      if (!operand || !decompileFilter<Form>(out, *operand, depth + 1)) return false;
      break;
    }
    case FilterEqualityMatch:
    case FilterGreaterOrEqual:
    case FilterLessOrEqual:
    case FilterApproxMatch: {
      const Node* attribute = Form::child(p, 0, first);
      const Node* value = Form::child(p, 1, second);
      if (!attribute || !value) return false;
      // The attribute is written as it stands; only the value is escaped, so cn with value "a*b"
      // becomes "(cn=a\2ab)".
      Form::appendData(out, *attribute);
      out += tag == FilterEqualityMatch    ? "="
             : tag == FilterGreaterOrEqual ? ">="
             : tag == FilterLessOrEqual    ? "<="
                                           : "~=";
      Form::appendEscapedData(out, *value);
      break;
    }
    case FilterSubstrings: {
      const Node* attribute = Form::child(p, 0, first);
      const Node* sequence = Form::child(p, 1, second);
      if (!attribute || !sequence) return false;
      Form::appendData(out, *attribute);
      out.push_back('=');
      if (!appendSubstrings<Form>(out, *sequence)) return false;
      break;
    }
    case FilterPresent:
      // A presence element has no children: its own data is the attribute name.
      Form::appendData(out, p);
      out += "=*";
      break;
    default:
      // Extensible match and unknown choices have no string form here.
      break;
  }
  out.push_back(')');
  return true;
}

template <class Form>
Result<std::string> decompile(const typename Form::Node& filter, size_t sizeHint) {
  std::string out;
  // The string takes about the room of the encoding: one allocation, not a growing string.
  out.reserve(sizeHint);
  if (!decompileFilter<Form>(out, filter, 1)) {
    return unexpected(Error::New(ResultFilterDecompile, "ldap: error decompiling filter"));
  }
  return out;
}

}  // namespace

Result<std::string> DecompileFilter(const ber::Packet& packet) {
  return decompile<PacketForm>(packet, packet.Data.size() + 2);
}

Result<std::string> DecompileFilter(const ber::Element& element) {
  return decompile<ElementForm>(element, element.Encoding().size());
}

}  // namespace ldap
