// Postfix's ldap: lookup table, as an address rewrite or mailbox map would use
// it, queried with postmap -q from the unpacked package; no daemon needed.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "tests/integration/client_directory.h"
#include "tests/support/unpacked_clients.h"

namespace veyrun::integration {
namespace {

using namespace std::chrono_literals;

TEST(Postfix, LdapTableResolvesAddresses) {
  const std::string tree = testsupport::UnpackedClients();
  ClientDirectory server;
  testsupport::TempDir dir;
  const std::string lib = tree + "/usr/lib/postfix";
  // Paths into the unpacked tree and the temp dir; the owner and group must be
  // distinct accounts that exist, as Debian's postfix user does not here.
  dir.Write("main.cf", fmt::format("compatibility_level = 3.6\nshlib_directory = {}\nmeta_directory = {}\n"
                                   "queue_directory = {}\nmail_owner = daemon\nsetgid_group = mail\n",
                                   lib, dir.Path().string(), dir.Path().string()));
  // What postfix-ldap's install script would register.
  dir.Write("dynamicmaps.cf", "ldap\tpostfix-ldap.so\tdict_ldap_open\tmkmap_ldap_open\n");
  auto table = [&](const char* name, const char* resultAttribute) {
    return dir.Write(name, fmt::format("server_host = {}\nversion = 3\nbind = yes\nbind_dn = {}\nbind_pw = {}\n"
                                       "search_base = {}\nquery_filter = (mail=%s)\nresult_attribute = {}\n",
                                       server.LdapURI(), directory::LookupDN, directory::LookupPassword,
                                       directory::BaseDN, resultAttribute));
  };
  const std::string byUid = table("uid.cf", "uid");
  const std::string byMail = table("mail.cf", "mail");
  struct Case {
    const char* name;
    const char* address;
    const std::string& table;
    int exit;
    std::string output;
  } cases[] = {
      {"address to login", directory::AliceMail, byUid, 0, "alice\n"},
      {"alias to login, other case", "A.Liddell@Example.COM", byUid, 0, "alice\n"},
      // Every value of a multi-valued result, comma-separated.
      {"address to all addresses", directory::AliceMail, byMail, 0, "alice@example.com,a.liddell@example.com\n"},
      {"unknown address", "nobody@example.com", byUid, 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = testsupport::RunProcess(
        {tree + "/usr/sbin/postmap", "-c", dir.Path().string(), "-q", c.address, "ldap:" + c.table},
        {"LD_LIBRARY_PATH=" + lib}, 30s);
    EXPECT_EQ(r.ExitCode, c.exit) << r.Stderr << server.Logs();
    EXPECT_EQ(r.Stdout, c.output) << r.Stderr << server.Logs();
  }
}

}  // namespace
}  // namespace veyrun::integration
