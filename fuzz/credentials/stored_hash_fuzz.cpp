// The hash-string reader on any text: a verifier or an error, never a crash,
// and an error short enough that it cannot repeat much of the text (which may
// be a password). Only the fast forms are verified: a slow one may cost 250 ms.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "credentials/stored_hash.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto hash = credentials::StoredHash::Parse(text);
  if (!hash) {
    if (hash.error().size() > 100) std::abort();
    return 0;
  }
  if (hash->Kind().empty()) std::abort();
  if (!hash->Slow()) (void)hash->Verify(text);
  return 0;
}
