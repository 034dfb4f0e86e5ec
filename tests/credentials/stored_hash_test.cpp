/*
 * Checks which stored password strings StoredHash::Parse accepts, how it classifies them, and
 * which passwords then verify. Accepted strings go through Parse, the Kind, Unsalted and Slow
 * answers, and Verify with the right password and several near misses. Refused ones must fail
 * already in Parse with a given reason, so an excessive cost is caught before any hashing is done
 * with it. The cost limits and message texts are repeated in the tables and have to change
 * together with the parser.
 */
#include "credentials/stored_hash.h"

#include <string>

#include <gtest/gtest.h>

namespace credentials {
namespace {

constexpr std::string_view password = "correct horse";

// Made with Python's hashlib and crypt, argon2-cffi, passlib, Perl's crypt
// (libxcrypt) and slappasswd, each for "correct horse".
TEST(StoredHash, KnownPasswordOfEachForm) {
  // The defaults describe a salted, slow hash, so only the plain digest schemes spell out their
  // flags. Kind is a normalised name, not the text's own prefix: {ssha} reads as {SSHA}, a {CRYPT}
  // or {ARGON2} wrapper gives the kind of the hash inside, and $2a$, $2b$ and $2y$ are all bcrypt.
  // The PBKDF2 spellings are the exception: $pbkdf2-sha256$ and {PBKDF2-SHA256} keep separate
  // kinds for the same salt and digest.
  const struct {
    std::string_view kind;
    std::string_view text;
    bool unsalted = false;
    bool slow = true;
  } cases[] = {
      {"{SSHA}", "{SSHA}NSZEu/ZzEMKdBO5ESNEYml3qKRYBAgMEBQYHCA==", false, false},
      {"{SSHA}", "{SSHA}OedxRTmy1AxSravs7BQ4UpAN6L1qvxAK", false, false},  // slappasswd
      {"{SSHA}", "{ssha}NSZEu/ZzEMKdBO5ESNEYml3qKRYBAgMEBQYHCA==", false, false},
      {"{SSHA256}", "{SSHA256}CFsq5JPfiBQ0W3uR5Dnao+9mknEq9a739V+FPkJ6yjABAgMEBQYHCA==", false, false},
      {"{SSHA512}",
       "{SSHA512}ggObOJHDWCqgI5uFv/j9yDNYMvdTgt+Toj8d6cGrSG/e+E9GbH4DkQ8y5jY3NblhoGens+zNVX1mZaFy0qwRwwECAwQFBgcI",
       false, false},
      {"{SHA}", "{SHA}L55TUjtiq8FBorTWAZ0jy6g129A=", true, false},
      {"{SHA256}", "{SHA256}QQTTb42iwlQ0n4WDZ5Pr4CngyVcGOjTJHC6SAxh7VjE=", true, false},
      {"{SHA512}",
       "{SHA512}VraY3v7bWkNbY0r+MyC7rz/c2SC2xQOkRvx7endrKY1HnRumqLYXgI6wv1ec6aldZoNHvKtxSQhayTyyeZUZew==", true,
       false},
      {"sha512-crypt",
       "$6$/06dKreSk/xV2Ms5$m98I.CH1CqkIJmrZDoaFfrVBsLijrFty9PqB4htQOBYiH37tUr1hvly6JXbVj7h30Jd.A8KzOQu8v.YAa/zeD."},
      {"sha512-crypt",
       "$6$rounds=1000$saltsalt$4GMtaIz3E1AdDi2SmCokEW0ehi.HdxNDcL3fGE1XXuzvo6kbx7UOloZKONqEk5H3JrQA4NOfU8BmqFPrpGqwA1"},
      {"sha512-crypt",
       "{CRYPT}$6$VeXg4APkr4YWJ5tw$WmEUXH.IQfEvQdfWPHay5J63.G/KWXUPrmrIRiXCc5jmw.lDkymf6u.Wk9QKfp.EWTYFt57vHamVpPFNg.8vA/"},
      {"sha256-crypt", "$5$rlh3m5tQO4RKRE0V$rOsPHfALPMFE3/IQ6uSWKdxe1maqxMMaCzjwd0/0gX9"},
      {"bcrypt", "$2b$04$8ZdO2X52NuP1B6UMb4jO1.lL/AilPxUdlxoaVf9ptvABVO8tvYC0G"},
      {"bcrypt", "$2y$04$8ZdO2X52NuP1B6UMb4jO1.lL/AilPxUdlxoaVf9ptvABVO8tvYC0G"},
      {"bcrypt", "$2a$04$8ZdO2X52NuP1B6UMb4jO1.lL/AilPxUdlxoaVf9ptvABVO8tvYC0G"},
      {"yescrypt", "$y$j75$abcdefghijklmnop$1kKL1r02wT4HlcktLfzeoOHd1GFgv7Ay4JeEbqGj80B"},
      {"scrypt", "$7$CU..../....abcdefghijklmnop$wOaHrgxgyKv4FQ2e7tZJ6BboaneHJOB6e0NHrTk0.n/"},
      {"argon2id", "$argon2id$v=19$m=256,t=1,p=2$M/2YIgJ4JVEzRV7OdCQhgA$fyjHpJEZW+aW0GDx6wOiPA"},
      {"argon2id", "{ARGON2}$argon2id$v=19$m=256,t=1,p=2$M/2YIgJ4JVEzRV7OdCQhgA$fyjHpJEZW+aW0GDx6wOiPA"},
      {"argon2i", "$argon2i$v=19$m=256,t=1,p=1$tbhIvdDeHjo89JmbKaeBAg$caOFujEXrc4q7n69t9yOuA"},
      {"pbkdf2-sha256", "$pbkdf2-sha256$1000$ohSCkDLm3Nvb.x.DMEboXQ$X9lqvd5ADECsSSzrvVE8biCDNj5mZ8gRGBIjb5Xwj4U"},
      {"{PBKDF2-SHA256}", "{PBKDF2-SHA256}1000$ohSCkDLm3Nvb.x.DMEboXQ$X9lqvd5ADECsSSzrvVE8biCDNj5mZ8gRGBIjb5Xwj4U"},
      {"pbkdf2-sha512",
       "$pbkdf2-sha512$1000$631PyTlnLGXsnVMKgXAuBQ$SW/"
       "myCY3qNfjOuYkiG958oM926I2slqiQLPYQvKXEx3.2TRqiqTpILa93S3CZPafSdcBcglZx5pT68G4E19MHQ"},
      {"{PBKDF2-SHA512}",
       "{PBKDF2-SHA512}1000$631PyTlnLGXsnVMKgXAuBQ$SW/"
       "myCY3qNfjOuYkiG958oM926I2slqiQLPYQvKXEx3.2TRqiqTpILa93S3CZPafSdcBcglZx5pT68G4E19MHQ"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto hash = StoredHash::Parse(c.text);
    ASSERT_TRUE(hash) << hash.error();
    EXPECT_EQ(hash->Kind(), c.kind);
    EXPECT_EQ(hash->Unsalted(), c.unsalted);
    // Slow is false for the {SHA} and {SSHA} families, whatever their digest size, and true for
    // the crypt, argon2 and PBKDF2 forms.
    EXPECT_EQ(hash->Slow(), c.slow);
    EXPECT_TRUE(hash->Verify(password));
    // Near misses: nothing at all, one letter short, one space too many and one letter in the
    // other case. They would match if Verify compared only a prefix, trimmed its input or ignored
    // case.
    for (std::string_view wrong : {"", "correct hors", "correct horse ", "Correct horse"}) {
      SCOPED_TRACE(wrong);
      EXPECT_FALSE(hash->Verify(wrong));
    }
  }
}

// What a C string or a slow form would cut or take too long over never matches.
TEST(StoredHash, PasswordsCryptCannotTakeNeverMatch) {
  auto bcrypt = StoredHash::Parse("$2b$04$8ZdO2X52NuP1B6UMb4jO1.lL/AilPxUdlxoaVf9ptvABVO8tvYC0G");
  ASSERT_TRUE(bcrypt);
  // Cut at the zero byte, this would be exactly the right password, so Verify has to look at the
  // full length before handing it to a C function.
  EXPECT_FALSE(bcrypt->Verify(std::string(password) + std::string("\0x", 2)));
  auto sha = StoredHash::Parse("$5$rlh3m5tQO4RKRE0V$rOsPHfALPMFE3/IQ6uSWKdxe1maqxMMaCzjwd0/0gX9");
  ASSERT_TRUE(sha);
  EXPECT_FALSE(sha->Verify(std::string(MaxSlowPasswordBytes + 1, 'a')));
}

TEST(StoredHash, RefusesUnknownMalformedCleartextAndCostly) {
  // Several cases sit just past a limit: m=262145 against 262144 KiB, t=11 against 10, bcrypt cost
  // 15 against 14. Numbers too long for 64 bits must count as above the limit, not wrap round to a
  // small one. Digest schemes are checked by decoded length: the {SSHA} value of 20 bytes is a
  // SHA-1 digest with no salt left over, and the {SHA} value of 28 bytes has 8 too many. An
  // opening brace that is never closed is taken for cleartext, not for a scheme.
  const struct {
    std::string_view text;
    std::string_view error;
  } cases[] = {
      {"", "empty"},
      {"hunter2", "not a password hash (cleartext?)"},
      {"{hunter2 and more", "not a password hash (cleartext?)"},
      {"{CLEARTEXT}hunter2", "a cleartext password, not a hash"},
      {"{MD5}X03MO1qnZdYdgyfeuILPmQ==", "unknown scheme {MD5}"},
      {"{my secret}x", "unknown scheme"},
      {"$1$saltsalt$abcdefghijklmnopqrstuv", "unsupported form $1$"},
      {"{CRYPT}$1$saltsalt$abcdefghijklmnopqrstuv", "unsupported crypt form"},
      {"{CRYPT}abXYZ1234567a", "unsupported crypt form"},  // DES
      {"$argon2d$v=19$m=256,t=1,p=1$c2FsdHNhbHQ$aGFzaGhhc2hoYXNoaGFzaA", "unsupported argon2 variant"},
      {"{SSHA}not base64!", "{SSHA} value is not base64"},
      {"{SSHA}L55TUjtiq8FBorTWAZ0jy6g129A=", "{SSHA} value has no salt after its digest"},
      {"{SHA}NSZEu/ZzEMKdBO5ESNEYml3qKRYBAgMEBQYHCA==", "{SHA} value is not one digest long"},
      {"$2b$04$8ZdO2X52NuP1B6UMb4jO1.lL/AilPxUdlxoaVf9ptvABVO8tvYC0", "malformed bcrypt string"},
      {"$2b$15$8ZdO2X52NuP1B6UMb4jO1.lL/AilPxUdlxoaVf9ptvABVO8tvYC0G", "bcrypt cost above 14"},
      {"$2b$xx$8ZdO2X52NuP1B6UMb4jO1.lL/AilPxUdlxoaVf9ptvABVO8tvYC0G", "malformed bcrypt string"},
      {"$6$rounds=10000001$saltsalt$4GMtaIz3E1AdDi2SmCokEW0ehi.HdxNDcL3fGE1XXuzvo6kbx7UOloZKONqEk5H3JrQA4NOfU8BmqFPrpGqwA1",
       "sha512-crypt rounds above 10,000,000"},
      {"$6$rounds=99999999999999999999999$s$x", "sha512-crypt rounds above 10,000,000"},
      {"$6$saltsalt$tooshort", "malformed sha512-crypt string"},
      {"$6$nosalt", "malformed sha512-crypt string"},
      {"$6$rounds=5000", "malformed sha512-crypt string"},  // nothing after the number
      {"$7$FU..../....abcdefghijklmnop$wOaHrgxgyKv4FQ2e7tZJ6BboaneHJOB6e0NHrTk0.n/", "scrypt memory above 256 MiB"},
      {"$y$jG5$abcdefghijklmnop$1kKL1r02wT4HlcktLfzeoOHd1GFgv7Ay4JeEbqGj80B", "yescrypt memory above 256 MiB"},
      {"$y$j$abc", "malformed yescrypt string"},
      {"$argon2id$v=19$m=262145,t=1,p=1$M/2YIgJ4JVEzRV7OdCQhgA$fyjHpJEZW+aW0GDx6wOiPA", "argon2id m above 262144 KiB"},
      {"$argon2id$v=19$m=256,t=11,p=1$M/2YIgJ4JVEzRV7OdCQhgA$fyjHpJEZW+aW0GDx6wOiPA", "argon2id t above 10"},
      {"$argon2id$v=19$m=99999999999999999999,t=1,p=1$M/2YIgJ4JVEzRV7OdCQhgA$fyjHpJEZW+aW0GDx6wOiPA",
       "argon2id m above 262144 KiB"},
      {"$argon2id$v=18$m=256,t=1,p=1$M/2YIgJ4JVEzRV7OdCQhgA$fyjHpJEZW+aW0GDx6wOiPA", "malformed argon2id string"},
      {"$argon2id$v=19$m=256,t=1$M/2YIgJ4JVEzRV7OdCQhgA$fyjHpJEZW+aW0GDx6wOiPA", "malformed argon2id string"},
      {"$argon2id$v=19$m=256,t=0,p=1$M/2YIgJ4JVEzRV7OdCQhgA$fyjHpJEZW+aW0GDx6wOiPA", "malformed argon2id string"},
      {"$argon2id$v=19$m=256,t=1,p=1$c2FsdA$fyjHpJEZW+aW0GDx6wOiPA", "malformed argon2id string"},  // short salt
      {"$argon2i$v=19$m=256,t=1,p=1$tbhIvdDeHjo89JmbKaeBAg", "malformed argon2i string"},
      {"$pbkdf2-sha256$10000001$ohSCkDLm3Nvb.x.DMEboXQ$X9lqvd5ADECsSSzrvVE8biCDNj5mZ8gRGBIjb5Xwj4U",
       "pbkdf2-sha256 iterations above 10,000,000"},
      {"{PBKDF2-SHA256}1000$ohSCkDLm3Nvb+x+DMEboXQ$X9lqvd5ADECsSSzrvVE8biCDNj5mZ8gRGBIjb5Xwj4U",
       "malformed {PBKDF2-SHA256} string"},
      {"{PBKDF2-SHA512}x$a$b", "malformed {PBKDF2-SHA512} string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto hash = StoredHash::Parse(c.text);
    // Stops the test at the first string that parses, because error() below is only meaningful on
    // a failure.
    ASSERT_FALSE(hash);
    // Only the start is compared, so a message may go on with more detail than the table gives.
    EXPECT_TRUE(hash.error().starts_with(c.error)) << hash.error();
    // The stored text may be a cleartext password, so the error must not repeat it. That is why
    // {MD5} is named in its message, while the case with a space inside the braces expects just
    // the words before the name.
    EXPECT_EQ(hash.error().find("hunter2"), std::string::npos);
    EXPECT_EQ(hash.error().find("secret"), std::string::npos);
  }
}

}  // namespace
}  // namespace credentials
