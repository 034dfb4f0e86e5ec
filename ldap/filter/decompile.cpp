#include <string>
#include <string_view>

#include "ldap/filter/filter.h"
#include "ldap/ldap.h"

namespace ldap {
namespace {

// RFC 4515 section 3: the octets that must be escaped in a value.
void appendEscaped(std::string& out, std::string_view value) {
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

const ber::Packet* child(const ber::Packet& p, size_t index) {
  return index < p.Children.size() ? p.Children[index].get() : nullptr;
}

// RFC 4511 4.5.1.7.2: at most one initial (first) and one final (last), any
// number of "any" between them.
bool appendSubstrings(std::string& out, const ber::Packet& sequence) {
  const auto& components = sequence.Children;
  if (components.empty()) return false;
  for (size_t i = 0; i < components.size(); ++i) {
    const ber::Packet* component = components[i].get();
    if (!component) return false;
    switch (component->Tag) {
      case FilterSubstringsInitial:
        if (i != 0) return false;
        appendEscaped(out, component->Data);
        break;
      case FilterSubstringsAny:
        if (i == 0) out.push_back('*');
        appendEscaped(out, component->Data);
        out.push_back('*');
        break;
      case FilterSubstringsFinal:
        if (i + 1 != components.size()) return false;
        if (i == 0) out.push_back('*');
        appendEscaped(out, component->Data);
        break;
      default:
        return false;
    }
    if (component->Tag == FilterSubstringsInitial) out.push_back('*');
  }
  return true;
}

bool decompileFilter(std::string& out, const ber::Packet& p, int depth) {
  if (depth > MaxFilterDepth) return false;
  out.push_back('(');
  switch (p.Tag) {
    case FilterAnd:
    case FilterOr:
      out.push_back(p.Tag == FilterAnd ? '&' : '|');
      for (const auto& operand : p.Children) {
        if (!operand || !decompileFilter(out, *operand, depth + 1)) return false;
      }
      break;
    case FilterNot: {
      // RFC 4511 4.5.1: a Not holds exactly one filter.
      const ber::Packet* operand = p.Children.size() == 1 ? child(p, 0) : nullptr;
      out.push_back('!');
      if (!operand || !decompileFilter(out, *operand, depth + 1)) return false;
      break;
    }
    case FilterEqualityMatch:
    case FilterGreaterOrEqual:
    case FilterLessOrEqual:
    case FilterApproxMatch: {
      const ber::Packet* attribute = child(p, 0);
      const ber::Packet* value = child(p, 1);
      if (!attribute || !value) return false;
      out += attribute->Data;
      out += p.Tag == FilterEqualityMatch    ? "="
             : p.Tag == FilterGreaterOrEqual ? ">="
             : p.Tag == FilterLessOrEqual    ? "<="
                                             : "~=";
      appendEscaped(out, value->Data);
      break;
    }
    case FilterSubstrings: {
      const ber::Packet* attribute = child(p, 0);
      const ber::Packet* sequence = child(p, 1);
      if (!attribute || !sequence) return false;
      out += attribute->Data;
      out.push_back('=');
      if (!appendSubstrings(out, *sequence)) return false;
      break;
    }
    case FilterPresent:
      out += p.Data;
      out += "=*";
      break;
    default:
      // Extensible match and unknown choices have no string form here.
      break;
  }
  out.push_back(')');
  return true;
}

}  // namespace

Result<std::string> DecompileFilter(const ber::Packet& packet) {
  std::string out;
  if (!decompileFilter(out, packet, 1)) {
    return unexpected(Error::New(ResultFilterDecompile, "ldap: error decompiling filter"));
  }
  return out;
}

}  // namespace ldap
