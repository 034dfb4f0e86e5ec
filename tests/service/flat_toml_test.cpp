// The plain-subset reader: what it accepts the full parser reads as the same
// document; what it leaves to the parser, valid TOML or not, it refuses whole.
#include <string>

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include "tests/support/flat_toml_document.h"

namespace veyrun {
namespace {

TEST(FlatTOML, AcceptsThePlainSubsetAsTheParserReadsIt) {
  const char* cases[] = {
      "",
      "\n\n  # only a comment\t\n",
      "Debug = true\nSyslog=false\n[Frontend]\nListen = \"127.0.0.1:3893\" # here\nTLS = false\n",
      "[[Users]]\nName = \"a\\\"b\\\\c\"\nUnixID = -9223372036854775808\nOtherGroups = [1, 2,]\n"
      "SSHKeys = []\nMail = [ \"x@y\" , \"z@y\" ]\n[[Users]]\nUnixID = 9223372036854775807\n"
      "\t Name\t=\t\"b\"\t\n[[Groups]]\nName = \"g\"\nMemberGroups = [0, -1, 20000]\n[Backend]\nBaseDN = \"dc=x\"",
      "[[Users]]\n[[Users]]\nk = [true, \"mixed\", 3]\n",
      "1-_a = 0\n",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    const auto flat = testtoml::FlatDocument(text);
    ASSERT_TRUE(flat.has_value());
    EXPECT_EQ(*flat, toml::parse(text));
  }
}

TEST(FlatTOML, LeavesEverythingElseToTheParser) {
  const char* cases[] = {
      // Valid TOML outside the subset.
      "a = 'literal'", "a = \"\"\"multi\"\"\"", "a = \"\\n\"", "a = \"\\u00e9\"", "a = \"tab\there\"",
      "a = \"\xc3\xa9\"", "# \xc3\xa9", "a = 1_000", "a = +1", "a = 0x1f", "a = 1.5", "a = 1979-05-27",
      "a.b = 1", "\"a\" = 1", "a = [1,\n2]", "a = [[1]]", "a = {x = 1}", "[ a ]", "[a.b]", "a = 1\r\n",
      ("\xef\xbb\xbf" "a = 1"),
      // Not TOML at all.
      "a = 9223372036854775808", "a = -9223372036854775809", "a = 007", "a = -", "a = tru", "a = 1 b",
      "a = \"x\"y", "a = \"open", "a =", "= 1", "a", "[a] x", "[[a]", "[]", "a = [1 2]", "a = [,]",
      "a = 1\na = 2", "[a]\n[a]", "[a]\n[[a]]", "[[a]]\n[a]", "a = 1\n[a]", "a = 1\n[[a]]", "[[a]]\nk = 1\nk = 2",
      "a = \"\x01\"",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(testtoml::FlatDocument(text).has_value());
  }
}

}  // namespace
}  // namespace veyrun
