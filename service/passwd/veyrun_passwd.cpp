// veyrun-passwd: makes the PassHash of a [[Users]] entry from a password read
// without echo (or from standard input), or checks a password against one.
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <docopt/docopt.h>

#include "credentials/generate.h"
#include "credentials/stored_hash.h"
#include "service/config/command_line.h"  // the version, shared with veyrun
#include "service/passwd/password_input.h"

namespace veyrun::passwd {
namespace {

// docopt parses this text, so editing it changes which options are accepted. run also cuts the
// short usage out of it by the words "Usage:" and "Options:" and the blank line between them.
const std::string usage =
    "veyrun-passwd: make or check a password hash for veyrun's PassHash\n"
    "\n"
    "Usage:\n"
    "  veyrun-passwd [--bcrypt | --sha512-crypt] [--stdin]\n"
    "  veyrun-passwd --check <hash> [--stdin]\n"
    "  veyrun-passwd -h | --help\n"
    "  veyrun-passwd --version\n"
    "\n"
    "Options:\n"
    "  --bcrypt          bcrypt (cost 12) instead of argon2id.\n"
    "  --sha512-crypt    SHA-512-crypt (5000 rounds) instead of argon2id.\n"
    "  --check <hash>    Exit 0 if the password matches <hash>, 1 if not.\n"
    "  --stdin           Read the password once from standard input.\n"
    "  -h, --help        Show this screen.\n"
    "  --version         Show version.\n";

// Exit codes: 1 is "does not match" alone, so a script can tell it apart.
constexpr int exitMatch = 0, exitNoMatch = 1, exitTrouble = 2;

// Messages go to stderr, so standard output carries nothing but the hash when a script captures
// it.
int fail(const std::string& message) {
  std::fprintf(stderr, "veyrun-passwd: %s\n", message.c_str());
  return exitTrouble;
}

// An option that is absent or holds something other than a boolean counts as not given.
bool flag(const std::map<std::string, docopt::value>& parsed, const char* name) {
  auto it = parsed.find(name);
  return it != parsed.end() && it->second.isBool() && it->second.asBool();
}

int check(const std::string& hashText, PasswordSource source) {
  // The hash is read before the prompt: a mistyped one costs no password typed.
  auto stored = credentials::StoredHash::Parse(hashText);
  // An unreadable hash exits with 2, not with the 1 of a wrong password.
  if (!stored) return fail(stored.error());
  auto password = ReadPassword(source, false);
  if (!password) return fail(password.error());
  const bool match = stored->Verify(*password);
  Forget(*password);
  return match ? exitMatch : exitNoMatch;
}

// Asks for confirmation, which ReadPassword applies only to the terminal; standard input is read
// once.
int make(const std::map<std::string, docopt::value>& parsed, PasswordSource source) {
  auto password = ReadPassword(source, true);
  if (!password) return fail(password.error());
  auto hashed = flag(parsed, "--bcrypt")         ? credentials::HashBcrypt(*password)
                : flag(parsed, "--sha512-crypt") ? credentials::HashSHA512Crypt(*password)
                                                 : credentials::HashArgon2id(*password);
  // Wiped before the result is looked at, so that a failed hash leaves no password behind either.
  Forget(*password);
  if (!hashed) return fail(hashed.error());
  std::printf("%s\n", hashed->c_str());
  // printf may only fill a buffer; a full disk shows up at the flush, and then the exit code is 2
  // although the hash was made.
  return std::fflush(stdout) == 0 ? exitMatch : exitTrouble;
}

int run(const std::vector<std::string>& args) {
  std::map<std::string, docopt::value> parsed;
  try {
    // With help and version on, docopt_parse reports these options by throwing. Their handlers
    // must stand before the one for std::exception, which would catch them as well and turn them
    // into usage errors.
    parsed = docopt::docopt_parse(usage, args, /*help=*/true, /*version=*/true);
  } catch (const docopt::DocoptExitHelp&) {
    std::fputs(usage.c_str(), stdout);
    return exitMatch;
  } catch (const docopt::DocoptExitVersion&) {
    std::printf("%.*s\n", static_cast<int>(version.size()), version.data());
    return exitMatch;
  } catch (const std::exception&) {
    // The + 1 keeps the newline that ends the last usage line.
    std::fputs(usage.substr(usage.find("Usage:"), usage.find("\n\nOptions:") - usage.find("Usage:") + 1).c_str(),
               stderr);
    return exitTrouble;
  }
  const PasswordSource source = flag(parsed, "--stdin") ? PasswordSource::StandardInput : PasswordSource::Terminal;
  auto hash = parsed.find("--check");
  // Without --check the value is not a string, and a new hash is made instead.
  if (hash != parsed.end() && hash->second.isString()) return check(hash->second.asString(), source);
  return make(parsed, source);
}

}  // namespace
}  // namespace veyrun::passwd

int main(int argc, char** argv) { return veyrun::passwd::run({argv + 1, argv + argc}); }
