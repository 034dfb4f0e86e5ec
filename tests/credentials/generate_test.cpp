/*
 * Makes hashes with each generator and feeds them back through StoredHash, so that what is written
 * can also be read and verified. It also checks that costs out of range and unusable passwords
 * give an error instead of a hash.
 */
#include "credentials/generate.h"

#include <gtest/gtest.h>

#include "credentials/stored_hash.h"

namespace credentials {
namespace {

TEST(Generate, EachFormReadsBackAndVerifies) {
  const struct {
    std::string_view kind;
    std::string_view prefix;
    // The lambdas pass only the password, so the prefixes above pin the default costs; changing a
    // default means changing its prefix here.
    base::Expected<std::string, std::string> (*make)(std::string_view);
  } cases[] = {
      {"argon2id", "$argon2id$v=19$m=65536,t=3,p=4$", [](std::string_view pw) { return HashArgon2id(pw); }},
      {"bcrypt", "$2b$12$", [](std::string_view pw) { return HashBcrypt(pw); }},
      {"sha512-crypt", "$6$", [](std::string_view pw) { return HashSHA512Crypt(pw); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    auto first = c.make("pässword"), second = c.make("pässword");
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(second) << second.error();
    EXPECT_TRUE(first->starts_with(c.prefix)) << *first;
    EXPECT_NE(*first, *second);  // a fresh salt each time
    auto parsed = StoredHash::Parse(*first);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->Kind(), c.kind);
    EXPECT_TRUE(parsed->Verify("pässword"));
    EXPECT_FALSE(parsed->Verify("password"));
  }
}

TEST(Generate, RefusesWhatCannotBeHashedOrRead) {
  // Both sides of the cost range: StoredHash refuses bcrypt above 14, and bcrypt itself starts at
  // 4.
  EXPECT_FALSE(HashBcrypt("pw", 15));
  EXPECT_FALSE(HashBcrypt("pw", 3));
  EXPECT_FALSE(HashSHA512Crypt("pw", 10'000'001));
  // The explicit length keeps the zero byte, where a C string would end after p.
  EXPECT_FALSE(HashBcrypt(std::string_view("p\0w", 3)));
  EXPECT_FALSE(HashArgon2id(std::string(MaxSlowPasswordBytes + 1, 'a')));
  auto rounds = HashSHA512Crypt("pw", 20000);
  ASSERT_TRUE(rounds);
  EXPECT_TRUE(rounds->starts_with("$6$rounds=20000$")) << *rounds;
}

}  // namespace
}  // namespace credentials
