#pragma once
// The status page, its script and its style sheet, compiled into the program
// gzip-compressed and decompressed anew on every call.
#include <string>
#include <string_view>

#include "base/expected.h"

namespace veyrun {

// The decompressed bytes of the named asset ("assets/index.html",
// "assets/veyrun.js", "assets/veyrun.css"; exact, case-sensitive), or the error
// "Asset NAME not found".
[[nodiscard]] base::Expected<std::string, std::string> Asset(std::string_view name);

// Decompresses gzip data (concatenated members are read one after another), or
// the error "Read \"NAME\": REASON". Output beyond 16 MiB is refused.
[[nodiscard]] base::Expected<std::string, std::string> bindata_read(std::string_view data,
                                                                   std::string_view name);

// One function per asset: copies its stored compressed bytes and decompresses them.
[[nodiscard]] base::Expected<std::string, std::string> assets_index_html();
[[nodiscard]] base::Expected<std::string, std::string> assets_veyrun_js();
[[nodiscard]] base::Expected<std::string, std::string> assets_veyrun_css();

}  // namespace veyrun
