// Loading the configuration from an S3-protocol server started on 127.0.0.1.
// The server checks the access key id (S3RVER) and requires the payload header.
#include <curl/curl.h>

#include <map>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "service/config/do_config.h"
#include "tests/server/raw_client.h"
#include "tests/server/server_test_util.h"
#include "tests/support/port.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace veyrun {
namespace {

using namespace std::chrono_literals;

// One s3rver process serves the whole suite: tests write objects with put and read them back
// through LoadConfig, FetchS3ETag or the built binary. Objects stay on the server between tests,
// so a test that changes an object takes a key of its own (etag.toml, reload.toml) and leaves
// dir/app.toml alone.
class S3rver : public ::testing::Test {
 protected:
  // The directory must exist before the server is given its path, and the port must answer before
  // the first put, which sends one request and does not retry. If the wait fails, ASSERT_TRUE
  // leaves this function and nothing is uploaded.
  static void SetUpTestSuite() {
    dir_ = new testsupport::TempDir();
    port_ = testsupport::FreePort();
    server_ = new testsupport::ChildProcess(
        {VEYRUN_S3RVER, "-d", dir_->Path().string(), "-a", "127.0.0.1", "-p", std::to_string(port_),
         "-s", "--configure-bucket", "cfgbucket"});
    ASSERT_TRUE(testsupport::WaitForPort(port_, 20s)) << server_->Stderr();
    put("dir/app.toml", "[Backend]\nBaseDN = \"dc=s3,dc=test\"\n[[Users]]\nName = \"alice\"\n");
    put("bad.toml", "Debug = \"yes\"\n");
  }
  static void TearDownTestSuite() {
    // The server goes before the directory it was told to store its objects in. Both pointers may
    // still be null here, which delete accepts.
    delete server_;
    delete dir_;
  }

  static std::string endpoint() { return "http://127.0.0.1:" + std::to_string(port_); }

  // Returns void because the ASSERT macros need it. A failed assertion only leaves put itself: the
  // failure is recorded, but the calling test carries on.
  static void put(const std::string& key, const std::string& body) {
    CURL* curl = curl_easy_init();
    ASSERT_NE(curl, nullptr);
    const std::string url = endpoint() + "/cfgbucket/" + key;
    // The header the server insists on; this value says that the body is not covered by the
    // signature.
    curl_slist* headers = curl_slist_append(nullptr, "x-amz-content-sha256: UNSIGNED-PAYLOAD");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // CURLOPT_POSTFIELDS below would make this a POST, so the verb is replaced while the body is
    // sent the same way.
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "PUT");
    // libcurl keeps the pointer without copying, so body has to live until curl_easy_perform
    // returns.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // libcurl signs the request itself, for region us-east-1 and service s3, with the id and
    // secret from CURLOPT_USERPWD.
    curl_easy_setopt(curl, CURLOPT_AWS_SIGV4, "aws:amz:us-east-1:s3");
    curl_easy_setopt(curl, CURLOPT_USERPWD, "S3RVER:S3RVER");
    CURLcode rc = curl_easy_perform(curl);
    // Must be a long, since curl_easy_getinfo writes through a long pointer; it stays 0 when no
    // response arrived.
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // The list and the handle are released before the assertions, which may return early.
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    ASSERT_EQ(rc, CURLE_OK);
    ASSERT_EQ(status, 200);
  }

  static inline testsupport::TempDir* dir_ = nullptr;
  static inline testsupport::ChildProcess* server_ = nullptr;
  static inline uint16_t port_ = 0;
};

// Builds an environment lookup that answers only from the given map, so variables set in the
// process running the tests cannot influence a case. The map is moved into the function object,
// which can therefore outlive the argument.
Getenv env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
}

TEST_F(S3rver, FetchesAndDecodesTheObject) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    std::optional<std::string> key, secret;
    Env vars;
    std::string region = "eu-central-1";
  } cases[] = {
      {"credentials from the environment", {}, {}, {{"AWS_ACCESS_KEY_ID", "S3RVER"}, {"AWS_SECRET_ACCESS_KEY", "x"}}},
      {"the store's own region name", "S3RVER", "x", {}, "garage"},
      {"temporary credentials",
       {},
       {},
       {{"AWS_ACCESS_KEY_ID", "S3RVER"}, {"AWS_SECRET_ACCESS_KEY", "x"}, {"AWS_SESSION_TOKEN", "session-token"}}},
      {"EC2 fallback", {}, {}, {{"EC2_ACCESS_KEY", "S3RVER"}, {"EC2_SECRET_KEY", "x"}}},
      {"flags", "S3RVER", "x", {}},
      {"environment wins over flags", "WRONG", "x",
       {{"AWS_ACCESS_KEY_ID", "S3RVER"}, {"AWS_SECRET_ACCESS_KEY", "x"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env vars = c.vars;
    vars["AWS_ENDPOINT_URL"] = endpoint();
    CommandLine opts{"s3://cfgbucket/dir/app.toml", c.key, c.secret, c.region};
    auto cfg = LoadConfig(opts, env(vars));
    ASSERT_TRUE(cfg) << cfg.error();
    EXPECT_EQ(cfg->Backend.BaseDN, "dc=s3,dc=test");
    ASSERT_EQ(cfg->Users.size(), 1u);
    EXPECT_EQ(cfg->Users[0].Name, "alice");
    EXPECT_EQ(cfg->Backend.Datastore, "config");
  }
}

TEST_F(S3rver, FailuresComeBackAsErrorTexts) {
  struct Case {
    const char* name;
    std::string location;
    std::string keyID;
    std::string endpoint;
    std::string error;
  } cases[] = {
      {"unknown key id", "s3://cfgbucket/dir/app.toml", "NOPE", endpoint(),
       "S3 GET " + endpoint() + "/cfgbucket/dir/app.toml: HTTP status 403: InvalidAccessKeyId"},
      {"missing object", "s3://cfgbucket/none.toml", "S3RVER", endpoint(),
       "S3 GET " + endpoint() + "/cfgbucket/none.toml: HTTP status 404: NoSuchKey"},
      {"missing bucket", "s3://otherbucket/a.toml", "S3RVER", endpoint(),
       "S3 GET " + endpoint() + "/otherbucket/a.toml: HTTP status 404: NoSuchBucket"},
      {"object is not valid", "s3://cfgbucket/bad.toml", "S3RVER", endpoint(),
       "s3://cfgbucket/bad.toml:1:9: key Debug: expected a boolean, found a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = LoadConfig(CommandLine{c.location, c.keyID, "TopSecretValue", "us-east-1"},
                          env({{"AWS_ENDPOINT_URL", c.endpoint}}));
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error(), c.error);
    // The secret is a distinctive word so that this search cannot match by chance, as a short one
    // like x would.
    EXPECT_EQ(cfg.error().find("TopSecretValue"), std::string::npos);
  }
}

TEST_F(S3rver, UnreachableEndpointIsAnError) {
  // Nothing listens on this port, so the connection is refused.
  const uint16_t closed = testsupport::FreePort();
  const std::string url = "http://127.0.0.1:" + std::to_string(closed);
  auto cfg = LoadConfig(CommandLine{"s3://cfgbucket/dir/app.toml", "S3RVER", "x", "us-east-1"},
                        env({{"AWS_ENDPOINT_URL", url}}));
  ASSERT_FALSE(cfg);
  // Only the prefix is fixed; the rest is the reason for the failed connection.
  EXPECT_TRUE(cfg.error().starts_with("S3 GET " + url + "/cfgbucket/dir/app.toml: ")) << cfg.error();
}

TEST_F(S3rver, ETagChangesWithTheObject) {
  const S3Credentials creds{"S3RVER", "x"};
  const S3Location where{"cfgbucket", "etag.toml"};
  put("etag.toml", "Debug = false\n");
  auto first = FetchS3ETag(endpoint(), "us-east-1", creds, where);
  ASSERT_TRUE(first) << first.error();
  EXPECT_FALSE(first->empty());
  // value_or turns a failed fetch into an empty string, which differs from the non-empty first tag
  // and so fails the comparison.
  EXPECT_EQ(FetchS3ETag(endpoint(), "us-east-1", creds, where).value_or(""), *first);
  put("etag.toml", "Debug = true\n");
  auto second = FetchS3ETag(endpoint(), "us-east-1", creds, where);
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE(*second, *first);
  auto missing = FetchS3ETag(endpoint(), "us-east-1", creds, {"cfgbucket", "none.toml"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("S3 HEAD ")) << missing.error();
}

// --check fetches the object as a start does; its warnings name the S3 location.
TEST_F(S3rver, CheckFetchesTheObject) {
  put("check.toml", "[Frontend]\nTLS = false\nListen = \"127.0.0.1:1\"\n[Backnd]\nBaseDN = \"dc=s3\"\n");
  const std::vector<std::string> env = {"AWS_ACCESS_KEY_ID=S3RVER", "AWS_SECRET_ACCESS_KEY=x",
                                        "AWS_ENDPOINT_URL=" + endpoint()};
  auto passed = testsupport::RunProcess(
      {VEYRUN_BINARY_DIR "/service/veyrun", "--check", "-r", "us-east-1", "-c", "s3://cfgbucket/check.toml"}, env, 30s);
  EXPECT_EQ(passed.ExitCode, 0) << passed.Stderr;
  EXPECT_EQ(passed.Stdout, "s3://cfgbucket/check.toml: configuration OK\n");
  EXPECT_NE(passed.Stderr.find("s3://cfgbucket/check.toml:4:2: unknown table [Backnd]; did you mean [Backend]?"),
            std::string::npos)
      << passed.Stderr;

  auto refused = testsupport::RunProcess(
      {VEYRUN_BINARY_DIR "/service/veyrun", "--check", "-c", "s3://cfgbucket/bad.toml"}, env, 30s);
  EXPECT_EQ(refused.ExitCode, 1);
  EXPECT_NE(refused.Stderr.find("CRIT 001 Configuration file error: s3://cfgbucket/bad.toml:1:9: key Debug"),
            std::string::npos)
      << refused.Stderr;
  EXPECT_EQ(refused.Stdout, "");
}

// The built binary polls the object and serves the new users once it changes,
// unless the new object would lock them out.
TEST_F(S3rver, ReloadIntervalPicksUpAChangedObject) {
  const uint16_t ldapPort = testsupport::FreePort();
  const auto configWith = [ldapPort](const std::string& name) {
    return fmt::format(
        "[Frontend]\nTLS = false\nListen = \"127.0.0.1:{}\"\n[Backend]\nBaseDN = \"dc=s3,dc=test\"\n"
        "Reload = 1\n[[Groups]]\nName = \"staff\"\nUnixID = 5501\n[[Users]]\nName = \"{}\"\n"
        "UnixID = 5001\nPrimaryGroup = 5501\nPassSHA256 = "
        "\"a71a7c7011f53a1bab3642ec2ce12593f05230ace8de1e3e7645f69efac1443d\"\n",
        ldapPort, name);  // the digest of "wonderland"
  };
  const auto bindCode = [ldapPort](const std::string& name) {
    servertest::RawClient client(ldapPort);
    client.Send(servertest::Message(1, servertest::BindOp("cn=" + name + ",ou=staff,dc=s3,dc=test", "wonderland")));
    auto reply = client.ReadMessage();
    return reply ? servertest::Summary(**reply).Code : 999;
  };
  put("reload.toml", configWith("alice"));
  testsupport::ChildProcess veyrun(
      {VEYRUN_BINARY_DIR "/service/veyrun", "-c", "s3://cfgbucket/reload.toml"},
      {"AWS_ACCESS_KEY_ID=S3RVER", "AWS_SECRET_ACCESS_KEY=x", "AWS_ENDPOINT_URL=" + endpoint()});
  ASSERT_TRUE(testsupport::WaitForPort(ldapPort, 20s)) << veyrun.Stderr();
  EXPECT_EQ(bindCode("alice"), 0u);

  put("reload.toml", configWith("bob"));
  ASSERT_TRUE(veyrun.WaitForOutput("Configuration reloaded", 20s)) << veyrun.Stderr();
  EXPECT_NE(veyrun.Stderr().find("The S3 configuration changed; reloading"), std::string::npos);
  EXPECT_EQ(bindCode("bob"), 0u);
  EXPECT_EQ(bindCode("alice"), 49u);

  // The poll refuses what SIGHUP refuses: here an object cut before its users.
  const std::string cut = configWith("carol");
  put("reload.toml", cut.substr(0, cut.find("[[Users]]")));
  ASSERT_TRUE(veyrun.WaitForOutput("Configuration reload refused", 20s)) << veyrun.Stderr();
  EXPECT_NE(veyrun.Stderr().find("it has no users, where 1 are served now"), std::string::npos) << veyrun.Stderr();
  EXPECT_EQ(bindCode("bob"), 0u);
  EXPECT_EQ(veyrun.Stop(), 0);
}

}  // namespace
}  // namespace veyrun
