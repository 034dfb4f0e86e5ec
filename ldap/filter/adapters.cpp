// The operations on trees and strings, for callers that hold those rather than
// a SearchFilter.
#include <string>

#include "ldap/filter/detail/from_tree.h"
#include "ldap/filter/filter.h"
#include "ldap/filter/search_filter.h"
#include "ldap/ldap.h"

namespace ldap {

// Parses the whole string before building the tree from the parsed root; a parse error is passed
// on unchanged.
Result<ber::PacketPtr> CompileFilter(std::string_view filter) {
  auto parsed = ParseFilter(filter);
  if (!parsed) return unexpected(std::move(parsed.error()));
  return FilterTree(parsed->Root());
}

Result<std::string> DecompileFilter(const ber::Packet& packet) {
  const auto node = nodeFromTree(packet, TreeRules::Print);
  if (!node) return unexpected(Error::New(ResultFilterDecompile, "ldap: error decompiling filter"));
  std::string out;
  out.reserve(packet.Data.size() + 2);
  AppendFilterText(out, *node);
  return out;
}

// Goes through DecodeFilter rather than a packet tree, so a failure returns the decoder's own
// error, not the fixed message of the overload above.
Result<std::string> DecompileFilter(const ber::Element& element) {
  auto decoded = DecodeFilter(element);
  if (!decoded) return unexpected(std::move(decoded.error()));
  return PrintFilter(*decoded);
}

FilterMatch ServerApplyFilter(const ber::Packet& filter, const Entry& entry) {
  return EvaluateFilter(*nodeFromTree(filter, TreeRules::Evaluate), entry);
}

std::string FilterText(const SearchRequest& request) {
  // A non-empty string wins even when a compiled filter is also set; with neither, the result is
  // the empty string.
  if (!request.Filter.empty() || !request.CompiledFilter) return request.Filter;
  return PrintFilter(*request.CompiledFilter);
}

}  // namespace ldap
