#include "ldap/debug.h"

#include <cstdio>
#include <ctime>

#include "ber/print.h"
#include "logging/escape.h"

namespace ldap {

void LogPlain(std::string_view line) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char prefix[32];
  const size_t n = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  std::string text(prefix, n);
  text.append(veyrun::logging::EscapeControls(line));
  text.push_back('\n');
  // One write per line, so lines from concurrent connections do not interleave.
  std::fwrite(text.data(), 1, text.size(), stderr);
}

void debugging::PrintPacket(const ber::Packet& packet, const ber::Labels& labels) const {
  if (On) ber::PrintPacket(packet, labels);
}

}  // namespace ldap
