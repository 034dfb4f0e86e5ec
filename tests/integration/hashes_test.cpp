// Stored hashes over the built binary: a known password for each form, made by
// the tools administrators have (Python's crypt and hashlib, argon2-cffi,
// passlib, openssl, slappasswd, and a real slapd's slapcat output), wrong
// passwords, refusals at start-up, TOTP codes and app passwords.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "tests/integration/veyrun_process.h"
#include "tests/support/port.h"
#include "tests/support/slapd/slapd.h"
#include "tests/support/unpacked_clients.h"

namespace veyrun::integration {
namespace {

using namespace std::chrono_literals;

// Debian's Python, where argon2-cffi and passlib are installed.
constexpr const char* python = "/usr/bin/python3";

// Runs a tool to its end and hands back its standard output without the trailing newlines, so a
// printed hash can go straight into a config string. A non-zero exit throws with the tool's
// stderr, which ends the test there instead of letting an empty hash reach the server. A run gets
// at most 60 seconds.
std::string output(std::vector<std::string> argv, std::vector<std::string> env = {}) {
  auto r = testsupport::RunProcess(std::move(argv), std::move(env), 60s);
  if (r.ExitCode != 0) throw std::runtime_error("fixture tool failed: " + r.Stderr);
  while (!r.Stdout.empty() && r.Stdout.back() == '\n') r.Stdout.pop_back();
  return r.Stdout;
}

// slappasswd and slapcat are the unpacked slapd package's, with its libraries.
const std::string& slapdTree() {
  // The function-local static calls UnpackedClients once per process. Later calls return the same
  // path, so slapTool can ask for it twice per run at no cost.
  static const std::string tree = testsupport::UnpackedClients();
  return tree;
}
std::string slapTool(const std::string& name, std::vector<std::string> args) {
  // The full path goes in front as the program to run. Callers pass only the tool's own arguments.
  args.insert(args.begin(), slapdTree() + "/usr/sbin/" + name);
  // The tool comes from an unpacked tree rather than an installed package, so its shared libraries
  // have to be pointed out through the environment.
  return output(std::move(args), testsupport::UnpackedLibraryEnv(slapdTree()));
}

// One user of the generated config. The password is not stored: makers and checks both derive it
// from the name, so a hash made from anything but "pw " + name fails its bind.
struct fixture {
  std::string name;  // the user; its password is "pw " + name
  std::string hash;
};

// Has Python make nine hashes in one run and reads them back as "name hash" lines. Both parts must
// be free of blanks, because the reading loop splits on white space.
std::vector<fixture> pythonFixtures() {
  // The cost settings are kept low, such as 1024 KiB for argon2 and 2000 rounds for PBKDF2, since
  // each hash is computed once here and again for every bind. The last form swaps passlib's
  // "$pbkdf2-sha512$" prefix for "{PBKDF2-SHA512}" and leaves the rest of the string alone.
  const std::string script = R"(
import base64, crypt, hashlib, os, warnings
warnings.filterwarnings("ignore")
import argon2
from passlib.hash import pbkdf2_sha256, pbkdf2_sha512
def ssha(md, pw):
    salt = os.urandom(8)
    return base64.b64encode(md(pw.encode() + salt).digest() + salt).decode()
forms = {
  "bcrypt": lambda pw: crypt.crypt(pw, crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=16)),
  "sha512crypt": lambda pw: crypt.crypt(pw, crypt.mksalt(crypt.METHOD_SHA512)),
  "yescrypt": lambda pw: crypt.crypt(pw, "$y$j75$" + base64.b64encode(os.urandom(12), b"./").decode() + "$"),
  "argon2id": lambda pw: argon2.PasswordHasher(time_cost=1, memory_cost=1024, parallelism=2).hash(pw),
  "argon2i": lambda pw: argon2.PasswordHasher(time_cost=1, memory_cost=1024, parallelism=1, type=argon2.Type.I).hash(pw),
  "ssha512": lambda pw: "{SSHA512}" + ssha(hashlib.sha512, pw),
  "sha": lambda pw: "{SHA}" + base64.b64encode(hashlib.sha1(pw.encode()).digest()).decode(),
  "pbkdf2sha256": lambda pw: pbkdf2_sha256.using(rounds=2000).hash(pw),
  "pbkdf2sha512": lambda pw: pbkdf2_sha512.using(rounds=2000).hash(pw).replace("$pbkdf2-sha512$", "{PBKDF2-SHA512}"),
}
for name, make in forms.items():
    print(name, make("pw " + name))
)";
  std::vector<fixture> out;
  std::istringstream lines(output({python, "-c", script}));
  // Takes two words per turn and stops at the first incomplete pair. A form lost this way shows up
  // in the size check of AKnownPasswordForEachForm.
  for (std::string name, hash; lines >> name >> hash;) out.push_back({name, hash});
  return out;
}

// Seven more hashes, from openssl and slappasswd. The openssl entries spell out their password,
// which must stay "pw " followed by the name beside it.
std::vector<fixture> toolFixtures() {
  // The schemes outside slappasswd's core live in loadable modules. Their folder is inside the
  // unpacked tree, so it must be given explicitly.
  const std::string modules = "module-path=" + slapdTree() + "/usr/lib/ldap";
  auto slappasswd = [&](const std::string& name, std::vector<std::string> args) {
    // The module path comes before the caller's arguments, because a "module-load" option among
    // them needs the path to be known already.
    std::vector<std::string> argv = {"-o", modules, "-s", "pw " + name};
    argv.insert(argv.end(), args.begin(), args.end());
    return fixture{name, slapTool("slappasswd", argv)};
  };
  // For slapcrypt, "-c" gives the salt format: "$6$" picks SHA-512 crypt and "%.16s" puts in 16
  // salt characters. The argon2 and SHA-2 entries each load the module that provides their scheme.
  return {
      {"opensslsha512", output({"openssl", "passwd", "-6", "pw opensslsha512"})},
      {"opensslsha256", output({"openssl", "passwd", "-5", "pw opensslsha256"})},
      slappasswd("slapssha", {"-h", "{SSHA}"}),
      slappasswd("slapcrypt", {"-h", "{CRYPT}", "-c", "$6$%.16s"}),
      slappasswd("slapargon2", {"-o", "module-load=argon2", "-h", "{ARGON2}"}),
      slappasswd("slapssha256", {"-o", "module-load=pw-sha2", "-h", "{SSHA256}"}),
      slappasswd("slapsha512", {"-o", "module-load=pw-sha2", "-h", "{SHA512}"}),
  };
}

// alice's userPassword as slapcat prints it after ldappasswd set it: the
// server's own hash, in the scheme of its password-hash.
fixture slapcatFixture(const std::string& name, const std::string& extraConfig) {
  // extraConfig decides which scheme the server hashes with. Left empty, it keeps slapd's default,
  // which the test later expects to be {SSHA}.
  testsupport::SlapdOptions options;
  options.ExtraConfig = extraConfig;
  testsupport::Slapd slapd(options);
  // The new password travels in clear through ldappasswd, so it is slapd that hashes it. Writing a
  // ready-made hash into the entry would not test the server's own output.
  output({"ldappasswd", "-x", "-H", fmt::format("ldap://{}", slapd.Address()), "-D",
          std::string(testsupport::Slapd::RootDN), "-w", std::string(testsupport::Slapd::RootPassword), "-s",
          "pw " + name, std::string(testsupport::Slapd::AliceDN)});
  // "ldif-wrap=no" is needed because the code below reads a single line. A folded value would be
  // cut at its first fold and no longer decode.
  const std::string ldif = slapTool("slapcat", {"-f", slapd.ConfigPath(), "-o", "ldif-wrap=no", "-a", "(uid=alice)"});
  // The double colon marks a base64 value in LDIF. The leading newline ties the match to the start
  // of a line.
  const std::string key = "\nuserPassword:: ";
  const size_t at = ldif.find(key);
  if (at == std::string::npos) throw std::runtime_error("no userPassword in slapcat output:\n" + ldif);
  // Takes the text between the key and the end of its line. The key has 16 characters, so with a
  // match at 100 the value starts at 116, and a newline at 160 gives a length of 160 - 100 - 16 =
  // 44.
  const std::string encoded = ldif.substr(at + key.size(), ldif.find('\n', at + key.size()) - at - key.size());
  // slapd's argon2 module stores NULs after the string; an administrator copies the text before them.
  return {name, output({python, "-c", "import base64,sys; print(base64.b64decode(sys.argv[1]).decode().rstrip('\\0'))",
                        encoded})};
}

// keyAndValue lands on the fifth line of the block, and RefusedAtStartWithUserAndPlace counts on
// that. Lines for further keys belong in extra, which comes after it.
std::string userBlock(const std::string& name, const std::string& keyAndValue, const std::string& extra = "") {
  return fmt::format("[[Users]]\nName = \"{}\"\nUnixID = 6000\nPrimaryGroup = 5501\n{}\n{}\n", name, keyAndValue,
                     extra);
}

std::string withPort(uint16_t port, const std::string& users) {
  return fmt::format("Debug = true\n[Frontend]\nTLS = false\nListen = \"127.0.0.1:{}\"\n[Backend]\nBaseDN = "
                     "\"dc=example,dc=com\"\n[[Groups]]\nName = \"staff\"\nUnixID = 5501\n{}",
                     port, users);
}

// Binds with ldapwhoami and returns its exit code, which is the LDAP result code: 0 for success,
// 49 for invalid credentials. The group becomes the ou in the bind DN, so it must be the name of
// the user's primary group.
int whoami(uint16_t port, const std::string& user, const std::string& password,
           const std::string& group = "staff") {
  return testsupport::RunProcess({"ldapwhoami", "-x", "-H", fmt::format("ldap://127.0.0.1:{}", port), "-D",
                                  fmt::format("cn={},ou={},dc=example,dc=com", user, group), "-w", password},
                                 {}, 30s)
      .ExitCode;
}

// Puts every fixture into one config as a user of its own, then binds twice as each: with the
// right password, and with one extra character.
TEST(Hashes, AKnownPasswordForEachForm) {
  std::vector<fixture> fixtures = pythonFixtures();
  for (fixture& f : toolFixtures()) fixtures.push_back(std::move(f));
  // These two must stay last and in this order, since the prefix checks below find them by
  // counting from the end.
  fixtures.push_back(slapcatFixture("slapcatssha", ""));
  fixtures.push_back(slapcatFixture("slapcatargon2", "moduleload argon2\npassword-hash {ARGON2}"));
  // Nine from Python, seven from the tools and two from slapcat make 18. Fewer means that a
  // fixture got lost on the way.
  ASSERT_GE(fixtures.size(), 18u);
  EXPECT_TRUE(fixtures.back().hash.starts_with("{ARGON2}$argon2")) << fixtures.back().hash;
  EXPECT_TRUE(fixtures[fixtures.size() - 2].hash.starts_with("{SSHA}")) << fixtures[fixtures.size() - 2].hash;

  std::string users;
  // Single quotes make a TOML literal string, so nothing inside the hash is read as an escape.
  for (const fixture& f : fixtures) users += userBlock(f.name, fmt::format("PassHash = '{}'", f.hash));
  const uint16_t port = testsupport::FreePort();
  testsupport::TempDir dir;
  RunningVeyrun server(dir, withPort(port, users));
  ASSERT_TRUE(server.WaitListening()) << server.Process().Stderr() << users;
  ASSERT_TRUE(testsupport::WaitForPort(port, 10s));
  for (const fixture& f : fixtures) {
    SCOPED_TRACE(f.name + " " + f.hash);
    EXPECT_EQ(whoami(port, f.name, "pw " + f.name), 0);
    // The right password plus one character must fail, which shows that the whole input is
    // compared and not just its beginning.
    EXPECT_EQ(whoami(port, f.name, "pw " + f.name + "x"), 49);
  }
  const std::string log = server.Process().Stderr();
  EXPECT_NE(log.find("2 users have unsalted password hashes"), std::string::npos) << log;  // {SHA}, {SHA512}
  // "pw sha" begins the passwords of the users sha and sha512crypt. The config turns Debug on, so
  // the search covers the debug lines too.
  EXPECT_EQ(log.find("pw sha"), std::string::npos);
}

// Each config has a single bad value. The server must exit with 1 and name file, line, column,
// user and key, without repeating the secret.
TEST(Hashes, RefusedAtStartWithUserAndPlace) {
  const struct {
    const char* name;
    std::string user;
    // The column is where the offending value starts: in `PassHash = "` the quote is character 12,
    // after `TOTPSecret = ` it is 14, and for AppPasswords the inner table's brace is 17.
    std::string message;
  } cases[] = {
      {"cleartext", userBlock("alice", "PassHash = \"TopSecret\""),
       "veyrun.toml:14:12: user alice: PassHash: not a password hash (cleartext?)"},
      {"over cost",
       userBlock("alice", "PassHash = \"$argon2id$v=19$m=1048576,t=3,p=4$c2FsdHNhbHRzYWx0$aGFzaGhhc2hoYXNoaGFzaA\""),
       "veyrun.toml:14:12: user alice: PassHash: argon2id m above 262144 KiB: more than one bind may cost"},
      {"unknown scheme", userBlock("alice", "PassHash = \"{MD5}X03MO1qnZdYdgyfeuILPmQ==\""),
       "veyrun.toml:14:12: user alice: PassHash: unknown scheme {MD5}"},
      {"TOTP secret", userBlock("alice", "TOTPSecret = \"TopSecret1\""),
       "veyrun.toml:14:14: user alice: TOTPSecret is not base32"},
      {"app password", userBlock("alice", "AppPasswords = [{Name = \"mail\", PassHash = \"TopSecret\"}]"),
       "veyrun.toml:14:17: user alice: AppPasswords: mail: PassHash: not a password hash (cleartext?)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    // The file has to be called veyrun.toml, because the expected messages begin with that name.
    const std::string path = dir.Write("veyrun.toml", withPort(testsupport::FreePort(), c.user));
    auto r = RunVeyrun({"-c", path});
    EXPECT_EQ(r.ExitCode, 1) << r.Stderr;
    EXPECT_NE(r.Stderr.find(" CRIT "), std::string::npos) << r.Stderr;
    EXPECT_NE(r.Stderr.find(dir.Path().string() + "/" + c.message), std::string::npos) << r.Stderr;
    // Covers "TopSecret1" as well, as the search is for a substring. The argon2 and {MD5} cases
    // hold no such text and pass this line trivially.
    EXPECT_EQ(r.Stderr.find("TopSecret"), std::string::npos) << r.Stderr;
  }
}

// RFC 6238 for a base32 secret at a Unix time, by Python's hmac.
std::string totpCode(const std::string& secret, int64_t unixSeconds) {
  // The counter is the time divided by 30, rounded down, so seconds 60 to 89 all give counter 2.
  // The low four bits of the last digest octet choose which four octets become the number, and
  // "%06d" keeps leading zeros, without which some codes would be too short.
  return output({python, "-c",
                 "import base64,hmac,struct,sys\n"
                 "k = base64.b32decode(sys.argv[1]); c = struct.pack('>Q', int(sys.argv[2]) // 30)\n"
                 "h = hmac.new(k, c, 'sha1').digest(); o = h[19] & 15\n"
                 "print('%06d' % ((struct.unpack('>I', h[o:o + 4])[0] & 0x7fffffff) % 1000000))",
                 secret, std::to_string(unixSeconds)});
}

TEST(Hashes, TOTPCodesAndAppPasswords) {
  // 24 base32 characters decode to 15 octets. The length is a multiple of eight, so Python's
  // decoder asks for no padding.
  const std::string secret = "JBDUJ6KNLOQU7WGFHDTLU1RE";
  const std::string argon = output({python, "-c",
                                    "import argon2; print(argon2.PasswordHasher(time_cost=1, memory_cost=1024, "
                                    "parallelism=1).hash('pw mail'))"});
  const std::string main = slapTool("slappasswd", {"-h", "{SSHA}", "-s", "pw two"});
  // User two has a TOTP secret and user one has none. Both share the same app password hash, so
  // any difference between them comes from the secret.
  const std::string users =
      userBlock("two", fmt::format("PassHash = '{}'\nTOTPSecret = \"{}\"", main, secret),
                fmt::format("AppPasswords = [{{ Name = \"mail\", PassHash = '{}' }}]", argon)) +
      userBlock("one", fmt::format("PassHash = '{}'", slapTool("slappasswd", {"-h", "{SSHA}", "-s", "pw one"})),
                fmt::format("AppPasswords = [{{ Name = \"mail\", PassHash = '{}' }}]", argon));
  const uint16_t port = testsupport::FreePort();
  testsupport::TempDir dir;
  RunningVeyrun server(dir, withPort(port, users));
  ASSERT_TRUE(server.WaitListening()) << server.Process().Stderr();
  ASSERT_TRUE(testsupport::WaitForPort(port, 10s));

  // Not within a few seconds of a step's end: the previous step must stay one step old.
  auto now = [] { return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count(); };
  while (now() % 30 > 24) std::this_thread::sleep_for(500ms);
  const int64_t t = now();
  // The three times lie in neighbouring steps. With t = 100 the counters are 2 for previous, 3 for
  // current and 1 for old.
  const std::string previous = totpCode(secret, t - 30), current = totpCode(secret, t), old = totpCode(secret, t - 60);
  // The order of the cases matters, because the server remembers accepted codes. The wrong
  // password comes before the first good use of the previous code and must not use it up. Once the
  // current code is accepted, neither it nor the one before it works again.
  const struct {
    const char* name;
    std::string user, password;
    int code;
  } cases[] = {
      {"no code", "two", "pw two", 49},
      {"a code two steps old", "two", "pw two" + old, 49},
      {"wrong password, right code", "two", "pw twx" + previous, 49},
      {"the previous step's code", "two", "pw two" + previous, 0},
      {"the current code", "two", "pw two" + current, 0},
      {"the current code again", "two", "pw two" + current, 49},
      {"the previous code after it", "two", "pw two" + previous, 49},
      {"app password without a code", "two", "pw mail", 0},
      {"app password with a code", "two", "pw mail" + current, 49},
      {"no secret: main password", "one", "pw one", 0},
      {"no secret: app password", "one", "pw mail", 0},
      {"no secret: a code is part of the password", "one", "pw one" + current, 49},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(whoami(port, c.user, c.password), c.code);
  }
  const std::string log = server.Process().Stderr();
  EXPECT_NE(log.find("Bind success as cn=two,ou=staff,dc=example,dc=com from 127.0.0.1:"), std::string::npos);
  EXPECT_NE(log.find("(app password mail)"), std::string::npos) << log;
  // All passwords here start with "pw ", so this one search covers main passwords, app passwords
  // and those with a code attached.
  EXPECT_EQ(log.find("pw "), std::string::npos) << log;
}

// Serves the credentials example with nothing but its port changed, and checks the passwords of
// its users.
TEST(Hashes, TheExampleServesItsPasswords) {
  std::ifstream in(VEYRUN_SOURCE_DIR "/examples/credentials.toml");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const uint16_t port = testsupport::FreePort();
  const std::string listen = "Listen = \"127.0.0.1:3893\"";
  // Also catches an example file that could not be opened, since the text would then be empty.
  ASSERT_NE(text.find(listen), std::string::npos);
  text.replace(text.find(listen), listen.size(), fmt::format("Listen = \"127.0.0.1:{}\"", port));
  testsupport::TempDir dir;
  RunningVeyrun server(dir, text);
  ASSERT_TRUE(server.WaitListening()) << server.Process().Stderr();
  ASSERT_TRUE(testsupport::WaitForPort(port, 10s));
  EXPECT_EQ(whoami(port, "bob", "builder", "engineers"), 0);
  // An app password binds without a code, although alice's main password needs one.
  EXPECT_EQ(whoami(port, "alice", "mail-only", "engineers"), 0);
  EXPECT_EQ(whoami(port, "alice", "wonderland", "engineers"), 49);  // without the code
}

}  // namespace
}  // namespace veyrun::integration
