#pragma once
// Collapses repeated lines, so that a client repeating a failure cannot fill
// the log: a line is written the first time, then at most once per interval,
// saying how many like it were held back.
//
// Lines are alike when they are equal once the port of every peer address in
// them ("1.2.3.4:5678", "[::1]:5678") is left out; a line naming another
// address or another name is never held back behind one before it. Write the
// Due() lines each interval, so that held-back counts are not lost when a
// flood stops.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace veyrun::logging {

class RepeatedLines {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // Remembers at most maxKinds kinds of line; beyond that, lines are written
  // as they come.
  explicit RepeatedLines(Clock now = [] { return std::chrono::steady_clock::now(); },
                         std::chrono::seconds interval = std::chrono::seconds(10),
                         size_t maxKinds = 4096);

  // The line to write now (with " (N more like this suppressed)" when N were
  // held back since the last one of its kind), or nullopt to hold it back.
  [[nodiscard]] std::optional<std::string> Admit(std::string_view line);
  // For each kind whose held-back lines have waited an interval: the last of
  // them, with the count of the others.
  [[nodiscard]] std::vector<std::string> Due();

  // The line without the ports of its peer addresses: what makes it a kind.
  [[nodiscard]] static std::string Kind(std::string_view line);

 private:
  using time_point = std::chrono::steady_clock::time_point;
  struct kind {
    time_point written;
    uint64_t held = 0;
    std::string last{};  // the last held-back line
  };
  static std::string withCount(std::string line, uint64_t more);
  void forgetQuiet(time_point now);

  const Clock now_;
  const std::chrono::seconds interval_;
  const size_t maxKinds_;
  std::mutex mutex_;
  std::unordered_map<std::string, kind> kinds_;
};

}  // namespace veyrun::logging
