// Every configuration in examples/ as an admin would take it: it passes
// --check and starts. Only what belongs to the machine changes: the listen
// addresses (free loopback ports), the folder of the TLS files (test
// certificates there) and the proxy's upstream servers (a local slapd).
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "service/config/config_load.h"
#include "tests/integration/text_file.h"
#include "tests/integration/veyrun_process.h"
#include "tests/support/certs.h"
#include "tests/support/port.h"
#include "tests/support/slapd/slapd.h"

namespace veyrun::integration {
namespace {

namespace fs = std::filesystem;

const fs::path examples = fs::path(VEYRUN_SOURCE_DIR) / "examples";

std::string onThisMachine(std::string text, const fs::path& tlsFolder, const testsupport::Slapd& upstream) {
  const std::regex listen(R"(Listen = "[^"]*")");
  std::string out;
  std::sregex_iterator it(text.begin(), text.end(), listen), end;
  size_t from = 0;
  for (; it != end; ++it) {
    out += text.substr(from, static_cast<size_t>(it->position()) - from);
    out += fmt::format("Listen = \"127.0.0.1:{}\"", testsupport::FreePort());
    from = static_cast<size_t>(it->position() + it->length());
  }
  out += text.substr(from);
  out = std::regex_replace(out, std::regex("/etc/veyrun/"), tlsFolder.string() + "/");
  return std::regex_replace(out, std::regex(R"(Servers = \[.*\])"),
                            fmt::format(R"(Servers = ["ldaps://127.0.0.1:{}", "ldap://127.0.0.1:{}"])",
                                        upstream.TLSPort(), upstream.Port()));
}

TEST(Examples, EachPassesTheCheckAndStarts) {
  testsupport::Slapd upstream;
  testsupport::TempDir dir;
  fs::create_directory(dir.Path() / "made");
  const auto certs = testsupport::MakeTestCertificates(dir.Path() / "made");
  for (const char* name : {"ldap", "api"}) {
    fs::copy_file(certs.CertFile, dir.Path() / fmt::format("{}.crt", name));
    fs::copy_file(certs.KeyFile, dir.Path() / fmt::format("{}.key", name));
  }
  std::vector<std::string> env = NoCredentials();
  env.push_back("SSL_CERT_FILE=" + upstream.Certificates().CAFile);
  size_t tried = 0;
  for (const auto& entry : fs::directory_iterator(examples)) {
    if (entry.path().extension() != ".toml") continue;
    SCOPED_TRACE(entry.path().filename().string());
    ++tried;
    const std::string path = dir.Write(entry.path().filename().string(),
                                       onThisMachine(FileText(entry.path()), dir.Path(), upstream));
    auto checked = RunVeyrun({"--check", "-c", path}, env);
    EXPECT_EQ(checked.ExitCode, 0) << checked.Stderr;
    EXPECT_EQ(checked.Stdout, path + ": configuration OK\n");
    testsupport::ChildProcess started({VeyrunBinary(), "-c", path}, env);
    EXPECT_TRUE(started.WaitForOutput("server listening on", std::chrono::seconds(20))) << started.Stderr();
    EXPECT_EQ(started.Stop(), 0) << started.Stderr();
  }
  EXPECT_GE(tried, 3u);
}

std::set<std::string> groupNames(const fs::path& groupFile) {
  std::set<std::string> names;
  std::istringstream lines(FileText(groupFile));
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) names.insert(line.substr(0, line.find(':')));
  return names;
}

// A name service asks the local files first: an example group that Debian has
// (staff, users, adm) would be answered from there, not from the directory.
TEST(Examples, GroupsAreNoneOfTheSystemsOwn) {
  std::set<std::string> system = groupNames("/usr/share/base-passwd/group.master");
  ASSERT_TRUE(system.contains("staff")) << "Debian's own list of system groups";
  system.merge(groupNames("/etc/group"));  // and those the installed packages added
  config demo;
  ASSERT_TRUE(DecodeConfigFile((examples / "demo.toml").string(), demo));
  ASSERT_FALSE(demo.Groups.empty());
  for (const auto& entry : fs::directory_iterator(examples)) {
    if (entry.path().extension() != ".toml") continue;
    config example;
    ASSERT_TRUE(DecodeConfigFile(entry.path().string(), example)) << entry.path();
    for (const configGroup& group : example.Groups)
      EXPECT_FALSE(system.contains(group.Name)) << entry.path().filename() << ": " << group.Name;
  }
}

}  // namespace
}  // namespace veyrun::integration
