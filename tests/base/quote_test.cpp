/*
 * Runs QuoteForLog over a table of byte strings and compares each result exactly: printable text
 * passes through, special and invisible characters are escaped, and bytes that are not valid UTF-8
 * become one \x escape each.
 */
#include "base/quote.h"

#include <string>

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(QuoteForLog, EscapesWhatIsNotPrintable) {
  const struct {
    // A std::string with an explicit length lets the row starting with a zero byte keep all four
    // bytes.
    std::string in;
    const char* out;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"\xC2\x85\xC2\xA0\xE2\x80\x8B\xEF\xBB\xBF", R"("\u0085\u00a0\u200b\ufeff")"},
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},
      {"\xff", R"("\xff")"},
      {"\xC0\xAF", R"("\xc0\xaf")"},              // overlong
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},      // surrogate
      {"\xE2\x82", R"("\xe2\x82")"},              // cut short
      {"\xF4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(QuoteForLog(c.in), c.out);
  }
}

}  // namespace
}  // namespace base
