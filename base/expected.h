#pragma once
// The one result type of the project: a value or an error, over tl::expected.
// g++ 12 has std::expected only with -std=c++23 and clang 14 with libstdc++ 12 has none.
#include <utility>

#include <tl/expected.hpp>

namespace base {

// tl::expected is not [[nodiscard]] itself; this marks every result.
template <class T, class E>
class [[nodiscard]] Expected : public tl::expected<T, E> {
 public:
  using tl::expected<T, E>::expected;
  Expected(const tl::expected<T, E>& other) : tl::expected<T, E>(other) {}
  Expected(tl::expected<T, E>&& other) : tl::expected<T, E>(std::move(other)) {}
};

using tl::unexpected;

}  // namespace base
