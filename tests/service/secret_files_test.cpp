#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "service/config/secret_files.h"
#include "tests/support/temp_dir.h"

namespace veyrun {
namespace {

namespace fs = std::filesystem;

TEST(CheckSecretFiles, RefusesKeysAndDigestsEveryUserCanRead) {
  testsupport::TempDir dir;
  const std::string key = dir.Write("key.pem", "k");
  const std::string file = dir.Write("veyrun.toml", "x");
  // Adds the read bit for others and keeps the bits already set.
  const auto open = [](const std::string& path) {
    fs::permissions(path, fs::perms::others_read, fs::perm_options::add);
  };
  struct Case {
    const char* name;
    bool keyOpen, fileOpen, tls, digests, keyMissing;
    std::string path;
    const char* refused;  // the file named in the refusal, or nullptr
  } cases[] = {
      {"all private", false, false, true, true, false, file, nullptr},
      {"open key in use", true, false, true, true, false, file, "key.pem"},
      {"open key without TLS or StartTLS is not read", true, false, false, true, false, file, nullptr},
      {"open file with digests", false, true, true, true, false, file, "veyrun.toml"},
      {"open file without digests", false, true, true, false, false, file, nullptr},
      {"configuration from S3", false, true, true, true, false, "", nullptr},
      {"missing key is left to loading", false, false, true, true, true, file, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Permissions outlast a row: without this reset, the key opened in the second row would still
    // be open in the later ones.
    fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write);
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    if (c.keyOpen) open(key);
    if (c.fileOpen) open(file);
    config cfg;
    cfg.Frontend.TLS = c.tls;
    // No file of this name is ever created, which gives the missing key.
    cfg.Frontend.Key = c.keyMissing ? key + ".gone" : key;
    if (c.digests) {
      cfg.Users.emplace_back();
      cfg.Users.back().PassSHA256 = "00";
    }
    auto checked = CheckSecretFiles(cfg, c.path);
    if (c.refused == nullptr) {
      EXPECT_TRUE(checked) << checked.error();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_NE(checked.error().find(c.refused), std::string::npos) << checked.error();
      EXPECT_NE(checked.error().find("readable by every user"), std::string::npos) << checked.error();
    }
  }

  // A plain listener with a certificate uses the key for StartTLS.
  open(key);
  config startTLS;
  startTLS.Frontend.TLS = false;
  startTLS.Frontend.Cert = "server.pem";
  startTLS.Frontend.Key = key;
  // There are no users and no configuration path here, so the key, still open, is the only
  // possible cause of the refusal.
  EXPECT_FALSE(CheckSecretFiles(startTLS, ""));
}

TEST(CheckSecretFiles, RefusesKeysAndConfigurationsOthersCanWrite) {
  testsupport::TempDir dir;
  const std::string key = dir.Write("key.pem", "k");
  const std::string file = dir.Write("veyrun.toml", "x");
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* name;
    std::string path;      // the file made writable
    fs::perms added;
    gid_t group;           // its group
    const char* refusal;   // nullptr: accepted
  } cases[] = {
      {"private", file, fs::perms::none, ::getegid(), nullptr},
      {"configuration writable by everyone", file, fs::perms::others_write, ::getegid(),
       "Configuration file " },
      {"key writable by everyone", key, fs::perms::others_write, ::getegid(), "TLS key file "},
      {"configuration writable by the service's own group", file, fs::perms::group_write, ::getegid(), nullptr},
      {"configuration writable by another group", file, fs::perms::group_write, 4242, "group 4242"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.group != ::getegid() && !root) continue;  // only root can give a file to another group
    for (const std::string& p : {key, file}) {
      fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write);
      ASSERT_EQ(::chown(p.c_str(), static_cast<uid_t>(-1), ::getegid()), 0);
    }
    fs::permissions(c.path, c.added, fs::perm_options::add);
    ASSERT_EQ(::chown(c.path.c_str(), static_cast<uid_t>(-1), c.group), 0);
    config cfg;  // no digests: who may write the file matters all the same
    cfg.Frontend.TLS = true;
    cfg.Frontend.Key = key;
    auto checked = CheckSecretFiles(cfg, file);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(checked) << checked.error();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_NE(checked.error().find(c.refusal), std::string::npos) << checked.error();
      EXPECT_NE(checked.error().find("writable by"), std::string::npos) << checked.error();
      EXPECT_NE(checked.error().find("chmod go-w " + c.path), std::string::npos) << checked.error();
    }
  }
}

}  // namespace
}  // namespace veyrun
