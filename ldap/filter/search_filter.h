#pragma once
// A search filter as a typed value (RFC 4511 4.5.1.7), made once per request:
// decoded from a received element or parsed from the string form of RFC 4515,
// then printed, encoded and evaluated without looking at BER again.
#include <cstdint>
#include <forward_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ber/element.h"
#include "ber/packet.h"
#include "ldap/error.h"
#include "ldap/records.h"

namespace ldap {

// Deepest nesting accepted in either form: a filter element is one level, each
// operand of And, Or or Not one level more, so 64 levels hold 63 nested
// operators around an item. Deeper input is malformed (and cannot exhaust the
// stack, whatever its length).
inline constexpr int MaxFilterDepth = 64;

struct FilterMatch {
  bool Matches = false;
  uint64_t ResultCode = 0;  // non-zero: the filter cannot be evaluated (Matches is false)
};

namespace filter {

struct Node;

struct And {
  std::vector<Node> Operands;
};
struct Or {
  std::vector<Node> Operands;
};
// RFC 4511 4.5.1: exactly one operand.
class Not {
 public:
  explicit Not(Node operand);
  [[nodiscard]] const Node& Operand() const { return *operand_; }

 private:
  std::unique_ptr<const Node> operand_;  // never null
};

struct Equality {
  std::string_view Attribute, Value;
};
struct GreaterOrEqual {
  std::string_view Attribute, Value;
};
struct LessOrEqual {
  std::string_view Attribute, Value;
};
struct Approx {
  std::string_view Attribute, Value;
};
struct Present {
  std::string_view Attribute;
};
// RFC 4511 4.5.1.7.2: the order is the layout. At least one component; empty
// ones are kept as received (the string form shows them) and left out when encoded.
struct Substrings {
  std::string_view Attribute;
  std::optional<std::string_view> Initial;
  std::vector<std::string_view> Any;
  std::optional<std::string_view> Final;
};
// An extensible match, or a choice this server does not know: it has no matching
// rules, so this is kept only as received, to be refused (evaluation gives result
// code 1) or passed on as it came.
struct Extensible {
  std::string_view Encoding;
};

struct Node : std::variant<And, Or, Not, Equality, Substrings, GreaterOrEqual, LessOrEqual, Present,
                           Approx, Extensible> {
  using variant::variant;
};

}  // namespace filter

// A filter's nodes and the octets they view, which it owns: a copy of the
// received element or of the text, and values it had to rewrite.
class SearchFilter {
 public:
  // sizeHint: about the length of the string form, reserved when printing it.
  SearchFilter(filter::Node root, std::forward_list<std::string> owned, bool readsBack, size_t sizeHint)
      : root_(std::move(root)), owned_(std::move(owned)), readsBack_(readsBack), sizeHint_(sizeHint) {}
  SearchFilter(SearchFilter&&) = default;
  SearchFilter& operator=(SearchFilter&&) = default;

  [[nodiscard]] const filter::Node& Root() const { return root_; }
  // Whether the string form reads back as this filter (same octets, same
  // evaluation). False only for received filters: one holding an extensible
  // match, a name with one of ( ) & | ! = < > ~, an empty equality value, or a
  // constructed string. The server takes such a filter as its string reads.
  [[nodiscard]] bool ReadsBack() const { return readsBack_; }
  [[nodiscard]] size_t SizeHint() const { return sizeHint_; }

 private:
  filter::Node root_;
  // Nodes point into these strings; list nodes never move (a moved list keeps them).
  std::forward_list<std::string> owned_;
  bool readsBack_ = true;
  size_t sizeHint_ = 0;
};

// A received filter element, by tag (class and form are not looked at), with
// the rules DecompileFilter documents; errors carry ResultFilterDecompile (202).
// Extensible matches and unknown choices decode (and do not read back).
[[nodiscard]] Result<SearchFilter> DecodeFilter(const ber::Element& element);

// The string form, with the rules and error messages CompileFilter documents
// (ResultFilterCompile, 201).
[[nodiscard]] Result<SearchFilter> ParseFilter(std::string_view text);

// The string form: values escaped as DecompileFilter documents, an Extensible as "()".
[[nodiscard]] std::string PrintFilter(const SearchFilter& filter);
void AppendFilterText(std::string& out, const filter::Node& node);

// The BER octets a client sends: what CompileFilter(PrintFilter(filter)) encodes
// for a filter that reads back (empty substring components left out, an
// Extensible as it was received).
void AppendFilterOctets(std::string& out, const filter::Node& node);
// The same as a tree.
[[nodiscard]] ber::PacketPtr FilterTree(const filter::Node& node);

// Evaluation with the rules ServerApplyFilter documents.
[[nodiscard]] FilterMatch EvaluateFilter(const filter::Node& node, const Entry& entry);

}  // namespace ldap
