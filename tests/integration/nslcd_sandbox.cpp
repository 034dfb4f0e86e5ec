/*
 * Starts nslcd inside a sandbox and hands it back once it is ready to be queried. The
 * configuration is written to the caller's directory first, because the sandbox binds those files
 * over the ones in /etc. The return waits for the socket and for a check of the daemon and its two
 * modules against the unpacked tree.
 */
#include "tests/integration/nslcd_sandbox.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <stdexcept>

#include "tests/support/unpacked_clients.h"

namespace veyrun::integration {

std::unique_ptr<Sandbox> StartNslcd(const testsupport::TempDir& dir, const NslcdSettings& s) {
  // No "uid nslcd": as root, nslcd needs no access to the test's folder.
  std::string conf = dir.Write("nslcd.conf", fmt::format("uri {}/\nbase {}\nbinddn {}\nbindpw {}\n"
                                                         "tls_cacertfile {}\ntls_reqcert demand\n",
                                                         s.URI, s.BaseDN, s.BindDN, s.BindPassword, s.CAFile));
  ::chmod(conf.c_str(), 0600);
  // Local files come first, so an account or group also known to the machine is answered from
  // there, not from LDAP.
  std::string nsswitch = dir.Write("nsswitch.conf", "passwd: files ldap\ngroup: files ldap\n");
  dir.Write("pam.d/veyrun-login", "auth required pam_ldap.so\naccount required pam_ldap.so\n");
  const std::string tree = testsupport::UnpackedClients();
  // The tmpfs hides the machine's /run, so the socket's directory has to be made anew on top of
  // it.
  auto sandbox = std::make_unique<Sandbox>(SandboxOptions{
      .Tmpfs = {"/run"},
      .MakeDirs = {"/run/nslcd"},
      .Overlays = {{tree + "/usr", "/usr"}},
      .Binds = {{conf, "/etc/nslcd.conf"},
                {nsswitch, "/etc/nsswitch.conf"},
                {(dir.Path() / "pam.d").string(), "/etc/pam.d"}},
      .Daemon = {"/usr/sbin/nslcd", "--debug"}});
  using namespace std::chrono_literals;
  if (!sandbox->WaitForPath("/run/nslcd/socket", 20s))
    throw std::runtime_error("nslcd did not start:\n" + sandbox->Output());
  const std::string lib = testsupport::UnpackedLibraryDir(tree);
  RequireFromTree(*sandbox, tree, {"/usr/sbin/nslcd", lib + "/libnss_ldap.so.2", lib + "/security/pam_ldap.so"});
  return sandbox;
}

}  // namespace veyrun::integration
