#pragma once
// Double-quoted string literals with backslash escapes, the "%q" form of the
// system's log and dump lines: \" \\ \a \b \f \n \r \t \v, \xNN for other control
// octets and for octets that are not valid UTF-8, \uNNNN / \UNNNNNNNN for
// characters that are not printable (controls, format characters, spaces other
// than U+0020, private use, non-characters). Printable UTF-8 is kept as it is.
// Not JSON: stats::AppendJSONString writes JSON strings.
#include <string>
#include <string_view>

namespace base {

[[nodiscard]] std::string QuoteForLog(std::string_view s);
void AppendQuotedForLog(std::string& out, std::string_view s);

}  // namespace base
