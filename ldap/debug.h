#pragma once
// The library's debug switch and its process-wide plain logger.
#include <string_view>

#include <fmt/format.h>

#include "ber/packet.h"
#include "ber/print.h"

namespace ldap {

// One line through the installed line sink (logging/line_sink.h), or on
// standard error prefixed "YYYY/MM/DD HH:MM:SS ". Never filtered.
void LogPlain(std::string_view line);

// The same at WARNING where the sink has levels.
void LogWarning(std::string_view line);

template <class... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  LogPlain(fmt::format(format, std::forward<Args>(args)...));
}

class debugging {
 public:
  bool On = false;

  template <class... Args>
  void Printf(fmt::format_string<Args...> format, Args&&... args) const {
    if (On) LogPlain(fmt::format(format, std::forward<Args>(args)...));
  }
  // The tree on standard output, with the labels a labelling pass made for it.
  void PrintPacket(const ber::Packet& packet, const ber::Labels& labels) const;
};

}  // namespace ldap
