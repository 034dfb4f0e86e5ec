/*
 * Loads configurations from option structs, command lines and small TOML files in a temporary
 * directory, and compares either the resulting fields or the error text. LoadConfig takes its
 * environment as a function, so the tests pass it a map or a spy and leave the process's own
 * variables alone. The S3 rows are all refused before anything is fetched and need no network.
 * doConfig takes parsed arguments and returns the options beside the loaded configuration.
 */
#include <map>

#include <gtest/gtest.h>

#include "service/config/do_config.h"
#include "stats/stats.h"
#include "tests/support/temp_dir.h"

namespace veyrun {
namespace {

// The map is moved into the returned function, which therefore does not depend on the caller's
// copy. A missing name gives nullopt and a name set to "" gives an empty string; the row "empty
// values count as unset" needs that difference.
Getenv fakeEnv(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// The parameters are not in CommandLine's order: region comes second here and last there, so that
// rows can leave out the keys. All but the region are strings of the same kind, and a swapped pair
// would still compile.
CommandLine options(std::string config, std::string region = "us-east-1",
                    std::optional<std::string> key = {}, std::optional<std::string> secret = {}) {
  return CommandLine{std::move(config), std::move(key), std::move(secret), std::move(region)};
}

const char* const credentialsText =
    "AWS credentials not found: must use -K and -S flags, or set these env vars:\n"
    "\texport AWS_ACCESS_KEY_ID=\"AAA...\"\n"
    "\texport AWS_SECRET_ACCESS_KEY=\"BBBB...\"\n";

// Each row gets past the checks before the one it names. The rows without a slash carry full
// credentials, from flags or from the EC2 pair, because missing credentials are reported before a
// bad URL. With an endpoint set, "garage" passes as a region while "a:b" is still refused. A lone
// AWS_SECRET_ACCESS_KEY is enough to keep a complete EC2 pair from being used.
TEST(LoadConfig, S3FailuresBeforeAnyFetch) {
  struct Case {
    const char* name;
    CommandLine opts;
    std::map<std::string, std::string> env;
    std::string error;
  } cases[] = {
      {"unknown region", options("s3://b/k", "mars-north-1", "id", "sec"), {},
       "Invalid AWS region: mars-north-1"},
      {"no credentials at all", options("s3://b/k"), {}, credentialsText},
      {"a store's own region behind an endpoint passes on to the credentials", options("s3://b/k", "garage"),
       {{"AWS_ENDPOINT_URL", "http://127.0.0.1:9"}}, credentialsText},
      {"a region that is no name, even behind an endpoint", options("s3://b/k", "a:b", "id", "sec"),
       {{"AWS_ENDPOINT_URL", "http://127.0.0.1:9"}}, "Invalid AWS region: a:b"},
      {"only -K", options("s3://b/k", "us-east-1", "id"), {}, credentialsText},
      {"only -S", options("s3://b/k", "us-east-1", {}, "sec"), {}, credentialsText},
      {"half an AWS pair and no flags", options("s3://b/k"), {{"AWS_ACCESS_KEY_ID", "id"}},
       credentialsText},
      {"half an AWS pair hides the EC2 pair", options("s3://b/k"),
       {{"AWS_SECRET_ACCESS_KEY", "s"}, {"EC2_ACCESS_KEY", "i"}, {"EC2_SECRET_KEY", "s"}},
       credentialsText},
      {"empty values count as unset", options("s3://b/k"),
       {{"AWS_ACCESS_KEY_ID", ""}, {"AWS_SECRET_ACCESS_KEY", ""}, {"EC2_ACCESS_KEY", "i"}},
       credentialsText},
      {"no slash after the bucket", options("s3://bucket", "us-east-1", "id", "sec"), {},
       "Invalid S3 URL: bucket"},
      {"env pair, no slash", options("s3://bucket"),
       {{"EC2_ACCESS_KEY", "i"}, {"EC2_SECRET_KEY", "s"}}, "Invalid S3 URL: bucket"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = LoadConfig(c.opts, fakeEnv(c.env));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.error);
  }
}

TEST(LoadConfig, LocalFileIgnoresRegionAndEnvironment) {
  testsupport::TempDir dir;
  const std::string path = dir.Write("app.toml", "[Backend]\nBaseDN = \"dc=x\"\n");
  bool envRead = false;
  Getenv spy = [&](const char*) -> std::optional<std::string> {
    envRead = true;
    return std::nullopt;
  };
  auto got = LoadConfig(options(path, "not-a-region"), spy);
  ASSERT_TRUE(got) << got.error();
  EXPECT_FALSE(envRead);
  EXPECT_EQ(got->Backend.Datastore, "config");
  // The file has no [Frontend] section, so this value is a default.
  EXPECT_TRUE(got->Frontend.TLS);
}

TEST(LoadConfig, CapitalS3PrefixIsAFileName) {
  // The prefix is compared with its case, so the whole string is taken as a path and the error is
  // that of opening a file.
  auto got = LoadConfig(options("S3://bucket/key"), fakeEnv({}));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "open S3://bucket/key: No such file or directory");
}

TEST(LoadConfig, Datastore) {
  testsupport::TempDir dir;
  // Section and key names match in any case, the value only exactly: [backend] with datastore is
  // read, while "Config" is refused. An empty value counts as no value and becomes "config".
  struct Case {
    const char* text;
    std::optional<std::string> datastore;  // nullopt: rejected
  } cases[] = {
      {"", "config"},
      {"[Backend]\nDatastore = \"\"\n", "config"},
      {"[Backend]\nDatastore = \"config\"\n", "config"},
      {"[backend]\ndatastore = \"ldap\"\n", "ldap"},
      {"[Backend]\nDatastore = \"Config\"\n", std::nullopt},
      {"[Backend]\nDatastore = \"sql\"\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = LoadConfig(options(dir.Write("d.toml", c.text)), fakeEnv({}));
    if (c.datastore) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got->Backend.Datastore, *c.datastore);
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().starts_with("Invalid backend ")) << got.error();
      EXPECT_TRUE(got.error().ends_with(" - must be 'config' or 'ldap'.")) << got.error();
    }
  }
}

TEST(LoadConfig, ReaderErrorsComeBackUnchanged) {
  testsupport::TempDir dir;
  const std::string path = dir.Write("bad.toml", "Debug = \"yes\"\n");
  auto got = LoadConfig(options(path), fakeEnv({}));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), path + ":1:9: key Debug: expected a boolean, found a string");
}

TEST(DoConfig, ReadsTheFileTheOptionsNameAndKeepsTheOptions) {
  testsupport::TempDir dir;
  const std::string path = dir.Write("app.toml", "[Backend]\nBaseDN = \"dc=x\"\n");
  auto got = doConfig(ParseCommandLine({"-c", path, "-r", "eu-west-1"}).Args);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->Options.Config, path);
  EXPECT_EQ(got->Options.AwsRegion, "eu-west-1");
  EXPECT_EQ(got->Config.Backend.BaseDN, "dc=x");
  EXPECT_EQ(got->Config.Backend.Datastore, "config") << "completed as LoadConfig completes it";

  auto missing = doConfig(ParseCommandLine({"-c", (dir.Path() / "none.toml").string()}).Args);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "open " + (dir.Path() / "none.toml").string() + ": No such file or directory");
}

}  // namespace
}  // namespace veyrun
