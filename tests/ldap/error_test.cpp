// The text form of errors that carry a result code.
#include <gtest/gtest.h>

#include "ldap/error.h"

namespace {

using namespace ldap;

// An error with a code prints the number, the quoted name of the code and then the text. The
// quotes stay empty for a code without a name, such as 99 or 200. Wrapping puts the outer prefix
// before the full text of the inner error, so two coded errors give two prefixes, while a plain
// error adds only its message.
TEST(Error, Text) {
  const struct {
    const char* name;
    Error err;
    const char* text;
  } cases[] = {
      {"protocol code", Error::New(49, "denied"), R"(LDAP Result Code 49 "Invalid Credentials": denied)"},
      {"own code", Error::New(ResultNetwork, "ldap: connection closed"),
       R"(LDAP Result Code 200 "": ldap: connection closed)"},
      {"unknown code", Error::New(99, "x"), R"(LDAP Result Code 99 "": x)"},
      {"plain", Error::Plain("dial tcp: refused"), "dial tcp: refused"},
      {"wrapped plain", Error::Wrap(ResultNetwork, Error::Plain("dial tcp: refused")),
       R"(LDAP Result Code 200 "": dial tcp: refused)"},
      {"wrapped code", Error::Wrap(1, Error::New(32, "gone")),
       R"(LDAP Result Code 1 "Operations Error": LDAP Result Code 32 "No Such Object": gone)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.err.Text(), c.text);
  }
}

TEST(Error, KeepsCodeAndCause) {
  const Error plain = Error::Plain("boom");
  EXPECT_FALSE(plain.IsLDAP());
  EXPECT_EQ(plain.Cause(), nullptr);
  // The outer and inner codes stay apart: ResultCode gives the wrapper's own, and the inner 2 is
  // reached through Cause.
  const Error wrapped = Error::Wrap(ResultFilterCompile, Error::New(2, "inner"));
  EXPECT_TRUE(wrapped.IsLDAP());
  EXPECT_EQ(wrapped.ResultCode(), ResultFilterCompile);
  ASSERT_NE(wrapped.Cause(), nullptr);
  EXPECT_EQ(wrapped.Cause()->ResultCode(), 2);
  // ErrText leaves out the wrapper's own prefix and gives the cause's full text.
  EXPECT_EQ(wrapped.ErrText(), R"(LDAP Result Code 2 "Protocol Error": inner)");
  Result<int> failed = unexpected(Error::New(53, "no"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().ResultCode(), 53);
}

}  // namespace
