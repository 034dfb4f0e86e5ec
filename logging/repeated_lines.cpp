#include "logging/detail/repeated_lines.h"

#include <algorithm>

#include <fmt/format.h>


namespace veyrun::logging {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Whether the text before a ':' ends in a peer address: "]" of an IPv6 one,
// or a dotted IPv4 one.
bool addressEndsAt(std::string_view line, size_t colon) {
  if (colon == 0) return false;
  if (line[colon - 1] == ']') return true;
  size_t dots = 0, i = colon;
  while (i > 0 && (isDigit(line[i - 1]) || line[i - 1] == '.')) dots += line[--i] == '.';
  return dots == 3 && isDigit(line[colon - 1]);
}

}  // namespace

std::string RepeatedLines::Kind(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == ':' && addressEndsAt(line, i)) {
      size_t end = i + 1;
      while (end < line.size() && isDigit(line[end])) ++end;
      const bool port = end > i + 1 && (end == line.size() || (!isDigit(line[end]) && !isLetter(line[end])));
      if (port) {
        i = end - 1;
        continue;
      }
    }
    out.push_back(line[i]);
  }
  return out;
}

RepeatedLines::RepeatedLines(Clock now, std::chrono::seconds interval, size_t maxKinds)
    : now_(std::move(now)), interval_(interval), maxKinds_(maxKinds) {}

std::string RepeatedLines::withCount(std::string line, uint64_t more) {
  if (more > 0) line += fmt::format(" ({} more like this suppressed)", more);
  return line;
}

// Kinds with nothing held back and written an interval ago would be written
// at once anyway: forgetting them changes no line.
void RepeatedLines::forgetQuiet(time_point now) {
  std::erase_if(kinds_, [&](const auto& entry) {
    return entry.second.held == 0 && now - entry.second.written >= interval_;
  });
}

std::optional<std::string> RepeatedLines::Admit(std::string_view line) {
  std::string key = Kind(line);
  const time_point now = now_();
  std::lock_guard lock(mutex_);
  auto it = kinds_.find(key);
  if (it == kinds_.end()) {
    if (kinds_.size() >= maxKinds_) forgetQuiet(now);
    if (kinds_.size() < maxKinds_) kinds_.emplace(std::move(key), kind{.written = now});
    return std::string(line);
  }
  kind& k = it->second;
  if (now - k.written >= interval_) {
    const uint64_t held = k.held;
    k = kind{.written = now};
    return withCount(std::string(line), held);
  }
  ++k.held;
  k.last.assign(line);
  return std::nullopt;
}

std::vector<std::string> RepeatedLines::Due() {
  const time_point now = now_();
  std::vector<std::string> out;
  std::lock_guard lock(mutex_);
  for (auto& [key, k] : kinds_) {
    if (k.held == 0 || now - k.written < interval_) continue;
    // The last held-back line stands for itself and the others.
    out.push_back(withCount(std::move(k.last), k.held - 1));
    k = kind{.written = now};
  }
  return out;
}

}  // namespace veyrun::logging
