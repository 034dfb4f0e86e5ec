// The plain-subset reader against the full TOML parser on any text: whatever
// the reader accepts, the parser reads without error as the same document.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <toml++/toml.h>

#include "tests/support/flat_toml_document.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto flat = testtoml::FlatDocument(text);
  if (!flat) return 0;
  try {
    if (toml::parse(text) != *flat) std::abort();
  } catch (const toml::parse_error&) {
    std::abort();
  }
  return 0;
}
