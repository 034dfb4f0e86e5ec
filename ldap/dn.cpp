#include "ldap/dn.h"

#include <algorithm>
#include <vector>

#include "base/ascii.h"
#include "ldap/casefold.h"
#include "ldap/ldap.h"

namespace ldap {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// RFC 4512 1.4: a descr (keystring) or a numericoid.
bool validType(std::string_view type) {
  if (type.empty()) return false;
  if (isAlpha(type[0])) {
    return std::all_of(type.begin(), type.end(),
                       [](char c) { return isAlpha(c) || isDigit(c) || c == '-'; });
  }
  bool digitSeen = false;
  bool dotSeen = false;
  for (char c : type) {
    if (isDigit(c)) {
      digitSeen = true;
    } else if (c == '.' && digitSeen) {
      digitSeen = false;
      dotSeen = true;
    } else {
      return false;
    }
  }
  return digitSeen && dotSeen;
}

void appendCanonical(std::string& out, std::string_view value) {
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    switch (c) {
      case '\\': case '"': case '+': case ',': case ';': case '<': case '>':
        out.push_back('\\');
        out.push_back(c);
        continue;
      case '\0':
        out += "\\00";
        continue;
      default:
        break;
    }
    // RFC 4514 2.4: only these positions need the escape for '#' and ' '.
    if ((i == 0 && (c == '#' || c == ' ')) || (i + 1 == value.size() && c == ' ')) out.push_back('\\');
    out.push_back(c);
  }
}

// Reads a DN into its RDNs in canonical form, left to right.
class Parser {
 public:
  explicit Parser(std::string_view dn) : dn_(dn) {}

  std::optional<std::vector<std::string>> Parse() {
    std::vector<std::string> rdns;
    skipBlanks();
    if (atEnd()) return rdns;
    for (;;) {
      std::vector<std::string> avas;
      for (;;) {
        auto ava = parseAVA();
        if (!ava) return std::nullopt;
        avas.push_back(std::move(*ava));
        if (atEnd() || dn_[pos_] != '+') break;
        ++pos_;
      }
      std::sort(avas.begin(), avas.end());
      std::string rdn = std::move(avas[0]);
      for (size_t i = 1; i < avas.size(); ++i) (rdn += '+') += avas[i];
      rdns.push_back(std::move(rdn));
      if (atEnd()) return rdns;
      ++pos_;  // the ',' that parseAVA stopped at
    }
  }

 private:
  bool atEnd() const { return pos_ >= dn_.size(); }
  void skipBlanks() {
    while (!atEnd() && dn_[pos_] == ' ') ++pos_;
  }

  // "type=value" up to (not past) the next unescaped ',' or '+', or the end.
  std::optional<std::string> parseAVA() {
    skipBlanks();
    const size_t typeStart = pos_;
    while (!atEnd() && dn_[pos_] != '=' && dn_[pos_] != ' ') ++pos_;
    const std::string_view type = dn_.substr(typeStart, pos_ - typeStart);
    skipBlanks();
    if (!validType(type) || atEnd() || dn_[pos_] != '=') return std::nullopt;
    ++pos_;
    skipBlanks();
    std::string out = ToLower(type);
    out.push_back('=');
    const bool ok = !atEnd() && dn_[pos_] == '#' ? parseHexValue(out) : parseStringValue(out);
    if (!ok) return std::nullopt;
    if (!atEnd() && dn_[pos_] != ',' && dn_[pos_] != '+') return std::nullopt;
    return out;
  }

  // RFC 4514 2.4: '#' and the hex of a BER encoding.
  bool parseHexValue(std::string& out) {
    ++pos_;
    const size_t start = pos_;
    while (!atEnd() && base::HexDigitValue(dn_[pos_]) >= 0) ++pos_;
    const size_t digits = pos_ - start;
    if (digits == 0 || digits % 2 != 0) return false;
    out.push_back('#');
    out += ToLower(dn_.substr(start, digits));
    skipBlanks();
    return true;
  }

  bool parseStringValue(std::string& out) {
    std::string value;
    size_t kept = 0;  // length without trailing unescaped blanks
    while (!atEnd()) {
      const char c = dn_[pos_];
      if (c == ',' || c == '+') break;
      if (c == '"' || c == ';' || c == '<' || c == '>' || c == '\0') return false;
      if (c != '\\') {
        value.push_back(c);
        ++pos_;
        if (c != ' ') kept = value.size();
        continue;
      }
      if (pos_ + 1 >= dn_.size()) return false;
      const char next = dn_[pos_ + 1];
      const int high = base::HexDigitValue(next);
      const int low = pos_ + 2 < dn_.size() ? base::HexDigitValue(dn_[pos_ + 2]) : -1;
      if (high >= 0 && low >= 0) {
        value.push_back(static_cast<char>(high * 16 + low));
        pos_ += 3;
      } else if (std::string_view(" \"#+,;<=>\\").find(next) != std::string_view::npos) {
        value.push_back(next);
        pos_ += 2;
      } else {
        return false;
      }
      kept = value.size();
    }
    value.resize(kept);
    appendCanonical(out, ToLower(value));
    return true;
  }

  std::string_view dn_;
  size_t pos_ = 0;
};

char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// True for a well-formed DN whose normal form is its ASCII lower-casing: no
// blanks, escapes, multi-valued or hex values, no octets beyond ASCII. DNs that
// servers build look like this, so most comparisons take this path and
// allocate nothing.
bool isPlainDN(std::string_view dn) {
  if (dn.empty()) return false;
  size_t rdnStart = 0;
  size_t equals = std::string_view::npos;
  for (size_t i = 0; i <= dn.size(); ++i) {
    const char c = i < dn.size() ? dn[i] : ',';
    if (c == ',') {
      if (equals == std::string_view::npos || !validType(dn.substr(rdnStart, equals - rdnStart))) return false;
      rdnStart = i + 1;
      equals = std::string_view::npos;
      continue;
    }
    if (static_cast<unsigned char>(c) >= 0x80 || c <= ' ') return false;
    switch (c) {
      case '\\': case '"': case '+': case ';': case '<': case '>': case '#':
        return false;
      case '=':
        if (equals == std::string_view::npos) equals = i;
        break;
      default:
        break;
    }
  }
  return true;
}

bool equalASCIIFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  return true;
}

// InScope for two plain DNs: with no escapes every ',' separates RDNs, so the
// base is a suffix that starts at a comma.
// Whether an entry `below` RDNs under the base is in the search's scope.
bool scopeAdmits(int scope, size_t below) {
  switch (scope) {
    case ScopeBaseObject:
      return below == 0;
    case ScopeSingleLevel:
      return below == 1;
    case ScopeWholeSubtree:
      return true;
    default:
      return false;
  }
}

bool plainInScope(int scope, std::string_view entry, std::string_view base) {
  size_t below = 0;
  if (!equalASCIIFold(entry, base)) {
    if (entry.size() <= base.size() + 1) return false;
    const size_t cut = entry.size() - base.size() - 1;
    if (entry[cut] != ',' || !equalASCIIFold(entry.substr(cut + 1), base)) return false;
    below = 1 + static_cast<size_t>(std::count(entry.begin(), entry.begin() + static_cast<std::ptrdiff_t>(cut), ','));
  }
  return scopeAdmits(scope, below);
}

}  // namespace

std::optional<std::vector<std::string>> SplitDN(std::string_view dn) {
  if (!isPlainDN(dn)) return Parser(dn).Parse();
  std::vector<std::string> rdns(1);
  for (char c : dn) {
    if (c == ',')
      rdns.emplace_back();
    else
      rdns.back().push_back(asciiLower(c));
  }
  return rdns;
}

std::string NormalizeDNValue(std::string_view value) {
  std::string out;
  appendCanonical(out, ToLower(value));
  return out;
}

std::optional<std::string> NormalizeDN(std::string_view dn) {
  if (isPlainDN(dn)) {
    std::string out(dn);
    for (char& c : out) c = asciiLower(c);
    return out;
  }
  auto rdns = Parser(dn).Parse();
  if (!rdns) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < rdns->size(); ++i) {
    if (i > 0) out.push_back(',');
    out += (*rdns)[i];
  }
  return out;
}

bool InScope(int scope, std::string_view entryDN, std::string_view baseDN) {
  if (isPlainDN(entryDN) && isPlainDN(baseDN)) return plainInScope(scope, entryDN, baseDN);
  auto entry = Parser(entryDN).Parse();
  auto base = Parser(baseDN).Parse();
  if (!entry || !base || entry->size() < base->size()) return false;
  // RDNs are read left to right, so the base is the entry's tail.
  if (!std::equal(base->rbegin(), base->rend(), entry->rbegin())) return false;
  const size_t below = entry->size() - base->size();
  return scopeAdmits(scope, below);
}

}  // namespace ldap
