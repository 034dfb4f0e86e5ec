#include "ldap/debug.h"

#include <cstdio>
#include <ctime>

#include "ber/print.h"

namespace ldap {

void LogPlain(std::string_view line) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char prefix[32];
  const size_t n = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);
  std::string text(prefix, n);
  text.append(line);
  if (text.empty() || text.back() != '\n') text.push_back('\n');
  // One write per line, so lines from concurrent connections do not interleave.
  std::fwrite(text.data(), 1, text.size(), stderr);
}

void debugging::PrintPacket(const ber::Packet& packet) const {
  if (On) ber::PrintPacket(packet);
}

}  // namespace ldap
