#pragma once
// The known name a mistyped one was most likely meant to be.
#include <optional>
#include <string_view>
#include <vector>

namespace veyrun {

// The candidate closest to name, ignoring ASCII letter case, when it is close
// enough to be a slip (a letter missing, added, changed, or two swapped: at most
// one such edit per three letters); nothing otherwise.
[[nodiscard]] std::optional<std::string_view> NearestName(std::string_view name,
                                                          const std::vector<std::string_view>& candidates);

}  // namespace veyrun
