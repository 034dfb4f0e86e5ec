#include "service/config/nearest_name.h"

#include <algorithm>
#include <cstddef>

#include "base/ascii.h"

namespace veyrun {
namespace {

// Edits between a and b, a swap of neighbours counting as one ("Disabeld").
size_t editDistance(std::string_view a, std::string_view b) {
  const size_t n = b.size() + 1;
  std::vector<size_t> beforeLast(n), last(n), row(n);
  for (size_t j = 0; j < n; ++j) last[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    row[0] = i;
    for (size_t j = 1; j < n; ++j) {
      const bool same = base::LowerASCII(a[i - 1]) == base::LowerASCII(b[j - 1]);
      row[j] = std::min({last[j] + 1, row[j - 1] + 1, last[j - 1] + (same ? 0 : 1)});
      if (i > 1 && j > 1 && base::LowerASCII(a[i - 1]) == base::LowerASCII(b[j - 2]) &&
          base::LowerASCII(a[i - 2]) == base::LowerASCII(b[j - 1]))
        row[j] = std::min(row[j], beforeLast[j - 2] + 1);
    }
    beforeLast.swap(last);
    last.swap(row);
  }
  return last[b.size()];
}

}  // namespace

std::optional<std::string_view> NearestName(std::string_view name,
                                            const std::vector<std::string_view>& candidates) {
  // Past this an unknown key is rather something else than a slip, and the
  // distance table would only cost time.
  constexpr size_t longestCompared = 64;
  if (name.size() > longestCompared) return std::nullopt;
  std::optional<std::string_view> best;
  size_t bestDistance = std::max<size_t>(1, name.size() / 3) + 1;
  for (std::string_view candidate : candidates) {
    const size_t d = editDistance(name, candidate);
    if (d < bestDistance) {
      best = candidate;
      bestDistance = d;
    }
  }
  return best;
}

}  // namespace veyrun
