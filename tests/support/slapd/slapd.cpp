/*
 * Prepares a directory with certificates, configuration and a loaded database, then runs slapd on
 * it as a child process. The constructor does the one-time work and hands over to launch, which
 * Restart uses too, so both share one test of readiness: the pid file names the child and both
 * ports accept. Ports and certificates live in the object itself, the directory, environment and
 * child in impl. Signals go to the current child, so they need a launch that succeeded.
 */
#include "tests/support/slapd/slapd.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>

#include "tests/support/port.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/unpacked_clients.h"

namespace testsupport {

namespace {


// Parents come before their children because slapadd adds the records in file order.
constexpr std::string_view baseLDIF = R"(dn: dc=example,dc=com
objectClass: dcObject
objectClass: organization
dc: example
o: Example

dn: ou=people,dc=example,dc=com
objectClass: organizationalUnit
ou: people

dn: ou=groups,dc=example,dc=com
objectClass: organizationalUnit
ou: groups

dn: uid=alice,ou=people,dc=example,dc=com
objectClass: inetOrgPerson
objectClass: posixAccount
uid: alice
cn: Alice
sn: Liddell
mail: alice@example.com
uidNumber: 5001
gidNumber: 5000
homeDirectory: /home/alice
loginShell: /bin/bash
userPassword: alice-secret

dn: uid=bob,ou=people,dc=example,dc=com
objectClass: inetOrgPerson
objectClass: posixAccount
uid: bob
cn: Bob
sn: Builder
uidNumber: 5002
gidNumber: 5000
homeDirectory: /home/bob
userPassword: bob-secret

dn: cn=staff,ou=groups,dc=example,dc=com
objectClass: posixGroup
cn: staff
gidNumber: 5000
memberUid: alice
memberUid: bob

dn: ou=elsewhere,dc=example,dc=com
objectClass: referral
objectClass: extensibleObject
ou: elsewhere
ref: ldap://ldap.invalid/ou=elsewhere,dc=example,dc=com
)";

// Schemas and modules from the unpacked package under `tree`.
std::string configText(const std::string& tree, const std::filesystem::path& dir, const TestCertificates& certs,
                       int sizeLimit, const std::string& extra) {
  // slapd reads directives in order: those after the database line belong to that database. The
  // extra text follows modulepath, so a moduleload in it is looked up in the unpacked tree.
  return fmt::format(R"(include {tree}/etc/ldap/schema/core.schema
include {tree}/etc/ldap/schema/cosine.schema
include {tree}/etc/ldap/schema/nis.schema
include {tree}/etc/ldap/schema/inetorgperson.schema
pidfile {dir}/slapd.pid
loglevel 0
modulepath {tree}/usr/lib/ldap
moduleload back_mdb
{extra}
sizelimit {sizeLimit}
TLSCACertificateFile {ca}
TLSCertificateFile {cert}
TLSCertificateKeyFile {key}
database mdb
maxsize 268435456
suffix "dc=example,dc=com"
rootdn "cn=admin,dc=example,dc=com"
rootpw secret
directory {dir}/db
access to attrs=userPassword by self write by anonymous auth by * none
access to * by * read
)",
                     fmt::arg("tree", tree), fmt::arg("dir", dir.string()), fmt::arg("sizeLimit", sizeLimit),
                     fmt::arg("extra", extra),
                     fmt::arg("ca", certs.CAFile), fmt::arg("cert", certs.CertFile),
                     fmt::arg("key", certs.KeyFile));
}

// True once `file` holds `pid`; false when the child ends first or at the deadline.
bool waitForPidFile(const std::filesystem::path& file, pid_t pid, ChildProcess& child,
                    std::chrono::milliseconds timeout) {
  // A steady clock keeps the deadline fixed when the system time is changed.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // A zero wait just polls; a child that has ended stops the loop at once instead of using up
    // the timeout.
    if (child.Wait(std::chrono::milliseconds(0))) return false;
    std::ifstream in(file);
    pid_t written = 0;
    // The file may be absent or half written. Reading then fails or yields a shorter number, such
    // as 12 for 1234, and the comparison sends the loop round again.
    if (in >> written && written == pid) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

}  // namespace

// Member order matters: env is computed from tree, and process, declared after dir, is destroyed
// before the directory is removed.
struct Slapd::impl {
  TempDir dir;
  std::string tree = UnpackedClients();
  std::vector<std::string> env = UnpackedLibraryEnv(tree);
  std::optional<ChildProcess> process;
  bool frozen = false;
};

Slapd::Slapd(SlapdOptions options) : impl_(std::make_unique<impl>()) {
  const auto& dir = impl_->dir.Path();
  // slapd.conf names this folder as the database directory, and slapd does not create it.
  std::filesystem::create_directories(dir / "db");
  std::filesystem::create_directories(dir / "certs");
  certs_ = MakeTestCertificates(dir / "certs");
  std::string config =
      impl_->dir.Write("slapd.conf", configText(impl_->tree, dir, certs_, options.SizeLimit, options.ExtraConfig));
  std::string ldif = std::string(baseLDIF);
  // The base text ends in one newline; the second makes the blank line that separates LDIF
  // records.
  if (!options.ExtraLDIF.empty()) ldif += "\n" + options.ExtraLDIF;
  std::string data = impl_->dir.Write("data.ldif", ldif);

  // The database is filled offline, before slapd opens it; -q trades consistency checks for speed.
  ProcessResult loaded = RunProcess({impl_->tree + "/usr/sbin/slapadd", "-q", "-f", config, "-l", data}, impl_->env);
  if (loaded.ExitCode != 0)
    throw std::runtime_error("slapadd failed: " + loaded.Stderr + loaded.Stdout);

  // A port that was free a moment ago may be taken by another test's server by
  // the time slapd binds it; then slapd exits and we try again with new ports.
  // Ready means slapd wrote its pid file, which it does after opening its listeners.
  std::string failures;
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = FreePort();
    // Two calls may return the same number, and two listeners cannot share one port.
    do tlsPort_ = FreePort(); while (tlsPort_ == port_);
    if (launch(failures)) return;
  }
  throw std::runtime_error("slapd did not start: " + failures);
}

// Uses the ports already chosen, which lets Restart keep the addresses clients know. A failed
// attempt adds slapd's output to failures, so the final exception carries that of all attempts.
bool Slapd::launch(std::string& failures) {
  using namespace std::chrono_literals;
  const auto& dir = impl_->dir.Path();
  const auto pidFile = dir / "slapd.pid";
  std::string urls = fmt::format("ldap://127.0.0.1:{}/ ldaps://127.0.0.1:{}/", port_, tlsPort_);
  // A killed slapd leaves its pid file behind. With it gone, whatever waitForPidFile reads was
  // written during this run.
  std::filesystem::remove(pidFile);
  // -d keeps slapd in the foreground, so the child is slapd itself.
  impl_->process.emplace(
      std::vector<std::string>{impl_->tree + "/usr/sbin/slapd", "-f", (dir / "slapd.conf").string(), "-h", urls, "-d", "0"},
      impl_->env);
  // The pid file is checked first: a port that accepts could belong to another program. The three
  // waits together last at most about 25 s.
  if (waitForPidFile(pidFile, impl_->process->Pid(), *impl_->process, 15s) && WaitForPort(port_, 5s) &&
      WaitForPort(tlsPort_, 5s))
    return true;
  impl_->process->Stop(1s);
  failures += impl_->process->Stderr();
  // An empty process tells the destructor that there is nothing to stop.
  impl_->process.reset();
  return false;
}

void Slapd::Restart() {
  std::string failures;
  // The ports of the slapd just ended may take a moment to be free again.
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (launch(failures)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  throw std::runtime_error("slapd did not restart: " + failures);
}

void Slapd::Freeze() {
  ::kill(impl_->process->Pid(), SIGSTOP);
  // Thaw sends SIGCONT only when this is set, so calling it on a running slapd does nothing.
  impl_->frozen = true;
}

void Slapd::Thaw() {
  if (!impl_->frozen) return;
  ::kill(impl_->process->Pid(), SIGCONT);
  impl_->frozen = false;
}

Slapd::~Slapd() {
  // Empty only after a failed Restart: when the constructor throws, this destructor does not run.
  if (!impl_->process) return;
  Thaw();  // a frozen slapd cannot act on the SIGTERM of Stop
  impl_->process->Stop(std::chrono::seconds(5));
}

std::string Slapd::Address() const { return fmt::format("127.0.0.1:{}", port_); }
std::string Slapd::TLSAddress() const { return fmt::format("127.0.0.1:{}", tlsPort_); }
pid_t Slapd::Pid() const { return impl_->process->Pid(); }
std::string Slapd::ConfigPath() const { return (impl_->dir.Path() / "slapd.conf").string(); }

void Slapd::Kill() {
  // SIGKILL ends a stopped process too, so no SIGCONT is needed; clearing the flag keeps a later
  // Thaw from signalling the old pid.
  impl_->frozen = false;
  ::kill(impl_->process->Pid(), SIGKILL);
  (void)impl_->process->Wait(std::chrono::seconds(10));
}

void Slapd::Stop() {
  // The SIGTERM of Stop would stay pending while slapd is frozen.
  Thaw();
  impl_->process->Stop(std::chrono::seconds(5));
}

}  // namespace testsupport
