// WARNING lines carry peers' DNs and addresses: telling their kind never
// crashes, only ever removes ports, and a line's first appearance is written.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "logging/detail/repeated_lines.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const std::string kind = veyrun::logging::RepeatedLines::Kind(line);
  check(kind.size() <= line.size());
  std::chrono::steady_clock::time_point now{};
  veyrun::logging::RepeatedLines lines([&now] { return now; });
  check(lines.Admit(line) == std::string(line));
  check(!lines.Admit(line));
  now += std::chrono::seconds(10);
  check(lines.Admit(line) == std::string(line) + " (1 more like this suppressed)");
  return 0;
}
