// SSSD (LDAP identity and auth providers, its default sudo provider) logging in
// against the built binary inside a private mount namespace, run from the
// unpacked packages laid over /usr: getent, id, PAM through pam_sss,
// sss_ssh_authorizedkeys; over LDAPS and over LDAP with StartTLS.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <thread>

#include "tests/integration/client_directory.h"
#include "tests/integration/command_checks.h"
#include "tests/integration/text_file.h"
#include "tests/integration/sandbox.h"
#include "tests/support/unpacked_clients.h"

namespace veyrun::integration {
namespace {

using namespace std::chrono_literals;

// An SSSD whose one domain "example" is the directory at `uri`.
class SssdSandbox {
 public:
  SssdSandbox(const std::string& uri, bool startTLS, const std::string& caFile) {
    dir_.Write("log/.keep", "");
    std::string conf = dir_.Write(
        "sssd/sssd.conf",
        fmt::format("[sssd]\nservices = nss, pam, ssh, sudo\ndomains = example\n\n"
                    "[domain/example]\nid_provider = ldap\nauth_provider = ldap\n"
                    "ldap_uri = {}\nldap_search_base = {}\n"
                    "ldap_default_bind_dn = {}\nldap_default_authtok = {}\n"
                    "ldap_tls_cacert = {}\nldap_tls_reqcert = demand\nldap_id_use_start_tls = {}\n"
                    "cache_credentials = false\n",
                    uri, directory::BaseDN, directory::LookupDN, directory::LookupPassword, caFile,
                    startTLS ? "true" : "false"));
    ::chmod(conf.c_str(), 0600);
    std::string nsswitch = dir_.Write("nsswitch.conf", "passwd: files sss\ngroup: files sss\n");
    dir_.Write("pam.d/veyrun-login", "auth required pam_sss.so\naccount required pam_sss.so\n");
    const std::string state = "/var/lib/sss";
    tree_ = testsupport::UnpackedClients();
    sandbox_ = std::make_unique<Sandbox>(SandboxOptions{
        .Tmpfs = {"/run", state},
        .MakeDirs = {state + "/db", state + "/pipes/private", state + "/mc", state + "/pubconf",
                     state + "/gpo_cache"},
        .Overlays = {{tree_ + "/usr", "/usr"}},
        .Binds = {{(dir_.Path() / "sssd").string(), "/etc/sssd"},
                  {(dir_.Path() / "log").string(), "/var/log/sssd"},
                  {nsswitch, "/etc/nsswitch.conf"},
                  {(dir_.Path() / "pam.d").string(), "/etc/pam.d"}},
        .Daemon = {"/usr/sbin/sssd", "--interactive", "--logger=files", "--debug-level=6"}});
    if (!sandbox_->WaitForPath(state + "/pipes/nss", 30s) || !sandbox_->WaitForPath(state + "/pipes/pam", 30s))
      throw std::runtime_error("sssd did not start:\n" + sandbox_->Output() + Logs());
    const std::string lib = testsupport::UnpackedLibraryDir(tree_);
    RequireFromTree(*sandbox_, tree_,
                    {"/usr/sbin/sssd", "/usr/libexec/sssd/sssd_be", "/usr/bin/sss_ssh_authorizedkeys",
                     lib + "/libnss_sss.so.2", lib + "/security/pam_sss.so"});
  }

  Sandbox& Inside() { return *sandbox_; }
  // The domain's own log: what it sent and how the server answered.
  [[nodiscard]] std::string DomainLog() const { return FileText(dir_.Path() / "log/sssd_example.log"); }
  [[nodiscard]] std::string Logs() const {
    return sandbox_ ? sandbox_->Output() + "--- sssd_example.log (tail)\n" + tail(DomainLog()) : "";
  }

  // True once the domain log holds `text`.
  bool WaitForLog(std::string_view text, std::chrono::milliseconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (DomainLog().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(100ms);
    }
    return true;
  }

 private:
  static std::string tail(const std::string& log) {
    return log.size() > 6000 ? log.substr(log.size() - 6000) : log;
  }

  testsupport::TempDir dir_;
  std::string tree_;
  std::unique_ptr<Sandbox> sandbox_;
};

const std::vector<CommandCheck>& checks() {
  static const std::vector<CommandCheck> table = {
      {"user by name", {"getent", "passwd", "alice"}, "", 0, "alice:*:5001:5501:alice via LDAP:/home/alice:/bin/bash\n"},
      {"user by number", {"getent", "passwd", "5002"}, "", 0, "bob:*:5002:5502:bob via LDAP:/home/bob:/bin/bash\n"},
      {"unknown user", {"getent", "passwd", "nobody-here"}, "", 2, ""},
      {"service account", {"getent", "passwd", "lookup"}, "", 2, ""},
      {"group by name", {"getent", "group", "sre"}, "", 0, "sre:*:5503:alice\n"},
      {"id", {"id", "alice"}, "", 0, "uid=5001(alice) gid=5501(wizards) groups=5501(wizards),5503(sre)\n"},
      {"SSH keys", {"sss_ssh_authorizedkeys", "alice"}, "", 0, std::string(directory::AliceKey) + "\n"},
      {"no SSH keys", {"sss_ssh_authorizedkeys", "bob"}, "", 0, ""},
      // Still listed, so that the owner of files resolves, but no key is served.
      {"disabled user", {"getent", "passwd", "carol"}, "", 0, "carol:*:5010:5509:carol via LDAP:/home/carol:/bin/bash\n"},
      {"disabled user's SSH keys", {"sss_ssh_authorizedkeys", "carol"}, "", 0, ""},
      PamLogin("good password", "alice", directory::AlicePassword, true),
      PamLogin("bad password", "alice", "not-the-password", false),
  };
  return table;
}

void runChecks(SssdSandbox& sssd, const ClientDirectory& server) {
  ExpectCommands(sssd.Inside(), checks(), [&] { return sssd.Logs() + server.Logs(); });
}

TEST(Sssd, LooksUpAndLogsInOverLdaps) {
  ClientDirectory server;
  SssdSandbox sssd(server.LdapsURI(), false, server.Certificates().CAFile);
  runChecks(sssd, server);
  // The sudo provider's first refresh asks for sudoRole entries; it must succeed
  // (with none) and leave the domain online, so lookups of entries not cached
  // yet still work.
  ASSERT_TRUE(sssd.WaitForLog("Successful full refresh of sudo rules", 30s)) << sssd.Logs() << server.Logs();
  auto fresh = sssd.Inside().Run({"getent", "group", "builders"});
  EXPECT_EQ(fresh.Stdout, "builders:*:5502:bob\n") << sssd.Logs() << server.Logs();
}

TEST(Sssd, LogsInOverLdapWithStartTLS) {
  ClientDirectory server;
  SssdSandbox sssd(server.LdapURI(), true, server.Certificates().CAFile);
  runChecks(sssd, server);
}

}  // namespace
}  // namespace veyrun::integration
