// The configuration reader on any text: it returns a record or an error text,
// never crashes, and reads the same text the same way twice, with the same
// warnings; the checks of what it read never crash either.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "service/config/config_check.h"
#include "service/config/config_load.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  veyrun::config first, second;
  const auto a = veyrun::DecodeConfig(text, first);
  const auto b = veyrun::DecodeConfig(text, second);
  if (a.has_value() != b.has_value()) std::abort();
  if (a && first.Frontend.MaxConnections != second.Frontend.MaxConnections) std::abort();
  if (first.Origin.Warnings != second.Origin.Warnings) std::abort();
  if (a) (void)veyrun::CheckConfig(first);
  return 0;
}
