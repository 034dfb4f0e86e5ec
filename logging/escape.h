#pragma once
// Keeps one log line one line: values from peers (DNs, filters, attribute names)
// reach log lines, and a newline or terminal escape in them must not forge or
// hide other lines.
#include <string>
#include <string_view>

namespace veyrun::logging {

// text with every control octet (0x00-0x1F, 0x7F) written as \xNN in lower-case
// hex; everything else, other UTF-8 included, is kept as it is.
[[nodiscard]] std::string EscapeControls(std::string_view text);

}  // namespace veyrun::logging
