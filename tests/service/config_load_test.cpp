/*
 * Checks how TOML text becomes a config: which values land in which fields, which defaults
 * survive, and what errors and warnings say. Most tests hand text straight to DecodeConfig and
 * inspect the config it filled; the optional third argument is a file name that goes in front of
 * each reported position. The DecodeConfigFile tests work on real files in a temporary folder, and
 * one test turns decoded frontend settings into connection limits. Tests share no state. Lines and
 * columns count from 1 and many messages are compared whole, so rewording a message or moving a
 * key within a sample text means changing the expected string too.
 */
#include <gtest/gtest.h>
#include <utime.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "service/config/config_load.h"
#include "service/program/frontend_limits.h"
#include "tests/support/temp_dir.h"

namespace veyrun {
namespace {

TEST(DecodeConfig, FillsEveryFieldAndKeepsDefaults) {
  config cfg;
  auto st = DecodeConfig(R"(
Debug = true
Syslog = true
ConfigFile = "cf"
AwsAccessKeyId = "ak"
AwsSecretAccessKey = "sk"
AwsRegion = "eu-west-1"
Unknown = 3

[API]
Enabled = true
TLS = true
Listen = "127.0.0.1:5555"
Cert = "api.crt"
Key = "api.key"
SecretToken = "tok"

[Backend]
BaseDN = "dc=example,dc=com"
Datastore = "ldap"
Servers = ["ldaps://a:636", "ldap://b"]
Insecure = true

[Frontend]
Listen = "127.0.0.1:3893"
Cert = "f.crt"
Key = "f.key"
AllowedBaseDNs = ["dc=x"]
MaxMessageSize = 65536

[[Users]]
Name = "alice"
UnixID = 5001
PrimaryGroup = 5501
OtherGroups = [5502, 5503]
PassSHA256 = "abc"
SSHKeys = ["ssh-ed25519 AAAA alice"]

[[Users]]
Name = "bob"
UnixID = -5002
Mail = ["bob@example.com", "b@example.com"]
GivenName = "Bob"
SN = "Builder"
DisplayName = "Bob the Builder"
LoginShell = "/bin/zsh"
HomeDirectory = "/srv/bob"
Disabled = true
Service = true

[[Users]]
Name = "carol"
Mail = "carol@example.com"

[[Groups]]
Name = "staff"
UnixID = 5501
MemberGroups = [5502, 5503]
)",
                         cfg);
  // ASSERT ends the test here on failure and prints the decoder's message; with EXPECT, every
  // field check below would fail as well and bury the cause.
  ASSERT_TRUE(st) << st.error();
  EXPECT_TRUE(cfg.Debug);
  EXPECT_TRUE(cfg.Syslog);
  EXPECT_EQ(cfg.ConfigFile, "cf");
  EXPECT_EQ(cfg.AwsAccessKeyId, "ak");
  EXPECT_EQ(cfg.AwsSecretAccessKey, "sk");
  EXPECT_EQ(cfg.AwsRegion, "eu-west-1");
  EXPECT_TRUE(cfg.API.Enabled);
  EXPECT_TRUE(cfg.API.TLS);
  EXPECT_EQ(cfg.API.Listen, "127.0.0.1:5555");
  EXPECT_EQ(cfg.API.Cert, "api.crt");
  EXPECT_EQ(cfg.API.Key, "api.key");
  EXPECT_EQ(cfg.API.SecretToken, "tok");
  EXPECT_EQ(cfg.Backend.BaseDN, "dc=example,dc=com");
  EXPECT_EQ(cfg.Backend.Datastore, "ldap");
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  // The lists with a single element further down do without them.
  EXPECT_EQ(cfg.Backend.Servers, (std::vector<std::string>{"ldaps://a:636", "ldap://b"}));
  EXPECT_TRUE(cfg.Backend.Insecure);
  EXPECT_EQ(cfg.Frontend.Listen, "127.0.0.1:3893");
  EXPECT_TRUE(cfg.Frontend.TLS);  // not in the file: the default holds
  EXPECT_EQ(cfg.Frontend.Cert, "f.crt");
  EXPECT_EQ(cfg.Frontend.Key, "f.key");
  EXPECT_EQ(cfg.Frontend.AllowedBaseDNs, std::vector<std::string>{"dc=x"});
  EXPECT_EQ(cfg.Frontend.MaxMessageSize, 65536u);
  // Must stop the test if the count is wrong, since the checks below index Users[0] to Users[2].
  ASSERT_EQ(cfg.Users.size(), 3u);
  EXPECT_EQ(cfg.Users[0].Name, "alice");
  EXPECT_EQ(cfg.Users[0].UnixID, 5001);
  EXPECT_EQ(cfg.Users[0].PrimaryGroup, 5501);
  EXPECT_EQ(cfg.Users[0].OtherGroups, (std::vector<int64_t>{5502, 5503}));
  EXPECT_EQ(cfg.Users[0].PassSHA256, "abc");
  EXPECT_EQ(cfg.Users[0].SSHKeys, std::vector<std::string>{"ssh-ed25519 AAAA alice"});
  EXPECT_EQ(cfg.Users[1].Name, "bob");
  // Negative IDs are accepted and keep their sign.
  EXPECT_EQ(cfg.Users[1].UnixID, -5002);
  // Bob's table has no OtherGroups, so the list is empty: nothing carries over from alice, whose
  // table comes before his.
  EXPECT_TRUE(cfg.Users[1].OtherGroups.empty());
  EXPECT_EQ(cfg.Users[1].Mail, (std::vector<std::string>{"bob@example.com", "b@example.com"}));
  EXPECT_EQ(cfg.Users[1].GivenName, "Bob");
  EXPECT_EQ(cfg.Users[1].SN, "Builder");
  EXPECT_EQ(cfg.Users[1].DisplayName, "Bob the Builder");
  EXPECT_EQ(cfg.Users[1].LoginShell, "/bin/zsh");
  EXPECT_EQ(cfg.Users[1].HomeDirectory, "/srv/bob");
  EXPECT_TRUE(cfg.Users[1].Disabled);
  EXPECT_TRUE(cfg.Users[1].Service);
  // Optional keys left out stay empty; the entries supply the defaults.
  EXPECT_TRUE(cfg.Users[0].Mail.empty());
  EXPECT_TRUE(cfg.Users[0].SN.empty());
  EXPECT_FALSE(cfg.Users[0].Disabled || cfg.Users[0].Service);
  EXPECT_EQ(cfg.Users[2].Mail, std::vector<std::string>{"carol@example.com"});  // one address without brackets
  ASSERT_EQ(cfg.Groups.size(), 1u);
  EXPECT_EQ(cfg.Groups[0].Name, "staff");
  EXPECT_EQ(cfg.Groups[0].UnixID, 5501);
  EXPECT_EQ(cfg.Groups[0].MemberGroups, (std::vector<int64_t>{5502, 5503}));
  // Every key above is read, so only the one that is not warns.
  ASSERT_EQ(cfg.Origin.Warnings.size(), 1u);
  // No file name was passed to DecodeConfig, so the position starts directly with the line number.
  // Only the beginning is compared, which leaves the rest of the hint free to change.
  EXPECT_TRUE(cfg.Origin.Warnings[0].starts_with("8:1: unknown key Unknown;")) << cfg.Origin.Warnings[0];
}

// What decoding filled in, as one text to compare.
std::string summary(const config& c) {
  // Only what is printed here gets compared by the test below. A field such as GivenName or
  // Frontend.Cert could differ between the two ways of reading without being noticed, so a new
  // field that both must read alike has to be added to this text.
  std::string out = fmt::format("debug={} listen={} tls={} base={} max={}\n", c.Debug, c.Frontend.Listen,
                                c.Frontend.TLS, c.Backend.BaseDN, c.Frontend.MaxConnections);
  // Users, and groups after them, are written in the order they are stored, so a difference in
  // order shows up as well as a difference in content.
  for (const configUser& u : c.Users)
    out += fmt::format("user {} {} {} {} {} {} {} {} {} {}\n", u.Name, u.UnixID, u.PrimaryGroup,
                       fmt::join(u.OtherGroups, ","), u.PassSHA256, fmt::join(u.SSHKeys, ","),
                       fmt::join(u.Mail, ","), u.DisplayName, u.Disabled, u.Service);
  for (const configGroup& g : c.Groups)
    out += fmt::format("group {} {} {}\n", g.Name, g.UnixID, fmt::join(g.MemberGroups, ","));
  return out + fmt::format("warnings {}\n", fmt::join(c.Origin.Warnings, "\n"));
}

// Plain text is read without the full parser: it must come out the same, and
// so must its errors. A last line outside the subset makes the parser read it.
TEST(DecodeConfig, PlainTextReadsAsTheFullParserReadsIt) {
  // Each text is plain ASCII and ends with a line break, so that a further line can be appended
  // without touching the last value or moving any reported position.
  const char* cases[] = {
      "Debug = true\n[Frontend]\nListen = \"a:1\"\nTLS = false\n[Backend]\nBaseDN = \"dc=x\"\n"
      "[[Groups]]\nName = \"g\"\nUnixID = 7\nMemberGroups = [8]\n"
      "[[Users]]\nName = \"u\"\nUnixID = 1\nPrimaryGroup = 7\nOtherGroups = [8, 9]\nPassSHA256 = \"ab\"\n"
      "SSHKeys = [\"k1\", \"k2\"]\nMail = \"u@x\"\nDisplayName = \"U\"\nDisabled = true\n"
      "[[Users]]\nName = \"s\"\nService = true\nMail = [\"a@x\", \"b@x\"]\nUnknown = 1\n[Other]\nName = 1\n",
      // Keys and tables matched without regard to letter case, once or twice.
      "debug = true\n[frontend]\nlisten = \"b:2\"\n[[users]]\nNAME = \"v\"\nunixid = 3\n",
      "[[Users]]\nName = \"a\"\nname = \"b\"\n",
      "[Frontend]\nListen = \"a:1\"\n[frontend]\nListen = \"b:2\"\n",
      "[[Users]]\nName = \"a\"\n[[users]]\nName = \"b\"\n",
      "Debug = true\ndebug = false\n",
      // Errors: a value of the wrong type, a table where a value belongs, a list that is no list.
      "[[Users]]\nName = \"a\"\nUnixID = \"1\"\n",
      "[Debug]\nx = 1\n",
      "[Users]\nName = \"a\"\n",
      "[[Frontend]]\nListen = \"a:1\"\n",
      "Users = 3\n",
      "[Frontend]\nMaxConnections = 0\n",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    config flat, full;
    // Both configs start with the same user already present. Whatever decoding does with earlier
    // entries, on success or on an error, the two ways of reading must do it alike.
    flat.Users.emplace_back().Name = "before";
    full.Users = flat.Users;
    // The second text gains a comment line holding a non-ASCII character. A comment sets no value,
    // and as it comes last it leaves every line and column before it unchanged, so even the error
    // texts can be compared exactly.
    const auto a = DecodeConfig(text, flat), b = DecodeConfig(std::string(text) + "# \u00e9\n", full);
    // Has to be an ASSERT: the block below reads both errors after testing only a, which is valid
    // only if both calls failed.
    ASSERT_EQ(a.has_value(), b.has_value());
    if (!a) {
      EXPECT_EQ(a.error(), b.error());
    }
    // Compared after failures too, so a text refused halfway must leave the same partly filled
    // config either way.
    EXPECT_EQ(summary(flat), summary(full));
  }
}

// Empty text is a valid configuration, not an error.
TEST(DecodeConfig, EmptyTextKeepsEveryDefault) {
  config cfg;
  ASSERT_TRUE(DecodeConfig("", cfg));
  EXPECT_TRUE(cfg.Frontend.TLS);
  // 4 MiB, that is 4194304 bytes.
  EXPECT_EQ(cfg.Frontend.MaxMessageSize, 4u * 1024 * 1024);
  EXPECT_FALSE(cfg.Debug);
  EXPECT_TRUE(cfg.Backend.Datastore.empty());
}

TEST(DecodeConfig, FrontendLimitsWithTheirDefaults) {
  config defaults;
  ASSERT_TRUE(DecodeConfig("", defaults));
  EXPECT_EQ(defaults.Frontend.MaxMessageSizeBeforeBind, 256u * 1024);
  EXPECT_EQ(defaults.Frontend.MessageTimeout, std::chrono::seconds(30));
  EXPECT_EQ(defaults.Frontend.HandshakeTimeout, std::chrono::seconds(10));
  EXPECT_EQ(defaults.Frontend.IdleTimeout, std::chrono::seconds(120));
  // Zero is a valid value for this timeout, and here it is the default.
  EXPECT_EQ(defaults.Frontend.BoundIdleTimeout, std::chrono::seconds(0));
  EXPECT_EQ(defaults.Frontend.MaxConnections, 10000u);
  EXPECT_FALSE(defaults.Frontend.RequireTLS);
  EXPECT_EQ(defaults.Frontend.MaxBindFailures, 5u);
  EXPECT_EQ(defaults.Frontend.BindFailureWindow, std::chrono::seconds(300));

  // Every value differs from the default checked above, so a key that was ignored would show.
  config cfg;
  auto st = DecodeConfig(R"([Frontend]
MaxMessageSizeBeforeBind = 1024
MessageTimeout = 5
HandshakeTimeout = 2
IdleTimeout = 0
BoundIdleTimeout = 600
MaxConnections = 50
RequireTLS = true
MaxBindFailures = 0
BindFailureWindow = 60
)",
                         cfg);
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(cfg.Frontend.MaxMessageSizeBeforeBind, 1024u);
  EXPECT_EQ(cfg.Frontend.MessageTimeout, std::chrono::seconds(5));
  EXPECT_EQ(cfg.Frontend.HandshakeTimeout, std::chrono::seconds(2));
  // Zero is accepted for a timeout and for MaxBindFailures below, whereas MaxMessageSize and
  // MaxConnections refuse it in other tests.
  EXPECT_EQ(cfg.Frontend.IdleTimeout, std::chrono::seconds(0));
  EXPECT_EQ(cfg.Frontend.BoundIdleTimeout, std::chrono::seconds(600));
  EXPECT_EQ(cfg.Frontend.MaxConnections, 50u);
  EXPECT_TRUE(cfg.Frontend.RequireTLS);
  EXPECT_EQ(cfg.Frontend.MaxBindFailures, 0u);
  EXPECT_EQ(cfg.Frontend.BindFailureWindow, std::chrono::seconds(60));

  // One below the range, one above it (30 days * 86400 s = 2592000), and one too large for 32
  // bits, which must be refused rather than wrapped into range. The message names the type found
  // and not the value, so all three give the same text. The value starts at column 15 because
  // "IdleTimeout = " takes 14 characters.
  for (const char* value : {"-1", "2592001", "10000000000"}) {
    SCOPED_TRACE(value);
    config bad;
    auto refused = DecodeConfig(std::string("[Frontend]\nIdleTimeout = ") + value + "\n", bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "2:15: key IdleTimeout: expected a number of seconds from 0 to 2592000 (30 days), found an integer");
  }
  // The upper bound itself is still allowed, and the same range holds for a timeout in another
  // section.
  config longest;
  ASSERT_TRUE(DecodeConfig("[Backend]\nOperationTimeout = 2592000\n", longest));
  EXPECT_EQ(longest.Backend.OperationTimeout, std::chrono::seconds(2592000));
}

TEST(FrontendLimits, ConnectionCapStaysBelowTheDescriptorLimit) {
  configFrontend fe;
  fe.MessageTimeout = std::chrono::seconds(7);
  // Starts as true so that the check below proves FrontendLimits writes the flag even when it
  // lowers nothing.
  bool lowered = true;
  // With a million descriptors the default cap of 10000 fits and is passed on unchanged. Seconds
  // in the config become milliseconds in the limits: 7 s gives 7000 ms.
  ldap::ConnectionLimits limits = FrontendLimits(fe, 1'000'000, lowered);
  EXPECT_FALSE(lowered);
  EXPECT_EQ(limits.MaxConnections, 10000u);
  EXPECT_EQ(limits.MessageTimeout, std::chrono::milliseconds(7000));
  EXPECT_EQ(limits.MaxMessageSizeBeforeBind, 256u * 1024);
  // 10000 connections do not fit into 4096 descriptors, so the cap becomes 4096 less the reserved
  // ones and the flag reports the change.
  limits = FrontendLimits(fe, 4096, lowered);
  EXPECT_TRUE(lowered);
  EXPECT_EQ(limits.MaxConnections, 4096 - reservedDescriptors);
  // Works on the limit of the running process, so the result depends on the machine; only a low
  // floor is checked.
  EXPECT_GE(RaiseDescriptorLimit(), 64u);
}

TEST(DecodeConfig, KeysMatchExactlyElseIgnoringCase) {
  struct Case {
    const char* name;
    const char* text;
    std::string baseDN;
    std::string datastore;
    // Expected value after decoding. It is true wherever the text does not mention TLS, because
    // that is the default.
    bool tls;
  } cases[] = {
      {"lower case", "[backend]\nbasedn = \"dc=a\"\ndatastore = \"config\"\n", "dc=a", "config", true},
      {"upper case", "[BACKEND]\nBASEDN = \"dc=b\"\n", "dc=b", "", true},
      {"mixed section", "[fRoNtEnD]\ntls = false\n", "", "", false},
      {"unknown keys ignored", "Nope = 1\n[Backend]\nBaseDNs = \"x\"\n[Other]\nBaseDN = 2\n", "", "",
       true},
      {"value case kept", "[Backend]\nDatastore = \"Config\"\n", "", "Config", true},
  };
  // The row of unknown keys shows two more rules: BaseDNs does not count as BaseDN, since names
  // must match in full, and BaseDN = 2 inside [Other] raises no type error, since an unknown table
  // is skipped with its contents.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config cfg;
    auto st = DecodeConfig(c.text, cfg);
    ASSERT_TRUE(st) << st.error();
    EXPECT_EQ(cfg.Backend.BaseDN, c.baseDN);
    EXPECT_EQ(cfg.Backend.Datastore, c.datastore);
    EXPECT_EQ(cfg.Frontend.TLS, c.tls);
  }
}

// Each key or table no field takes: still loaded around, one warning naming
// where it is and what it most likely meant.
TEST(DecodeConfig, UnknownKeysWarnOnceWithTheNearestName) {
  // An unknown table gets one warning at its name and none for the keys inside, and a repeated
  // [[User]] warns only at its first place. Columns point at the name: 2 after "[", 3 after "[[".
  // Entries are numbered from 1 and empty ones count, so the third [[Users]] is #3 although the
  // second holds nothing. When no name is close enough, the warning lists the known ones instead.
  struct Case {
    const char* name;
    std::string text;
    // The complete list in the order of the text; an empty one means that nothing may warn.
    std::vector<std::string> warnings;
  } cases[] = {
      {"known keys in any case", "debug = true\n[backend]\nbasedn = \"dc=a\"\n[[USERS]]\nname = \"a\"\n", {}},
      {"table", "[Backnd]\nBaseDN = \"dc=a\"\nDatastore = \"x\"\n",
       {"f.toml:1:2: unknown table [Backnd]; did you mean [Backend]?"}},
      {"array of tables", "[[User]]\nName = \"a\"\n[[User]]\nName = \"b\"\n",
       {"f.toml:1:3: unknown table [[User]]; did you mean [[Users]]?"}},
      {"keys in the third user", "[[Users]]\nName = \"a\"\n[[Users]]\n[[Users]]\nDisabeld = true\nPrimaryGrop = 1\n",
       {"f.toml:5:1: unknown key Disabeld in [[Users]] #3; did you mean Disabled?",
        "f.toml:6:1: unknown key PrimaryGrop in [[Users]] #3; did you mean PrimaryGroup?"}},
      {"section and top", "Debgu = true\n[Frontend]\nTSL = false\n",
       {"f.toml:1:1: unknown key Debgu; did you mean Debug?", "f.toml:3:1: unknown key TSL in [Frontend]; did you mean TLS?"}},
      {"nothing near", "[[Groups]]\nColour = \"red\"\n",
       {"f.toml:2:1: unknown key Colour in [[Groups]] #1; known here: Name, UnixID, MemberGroups"}},
      {"a long key compared to nothing", "[API]\n" + std::string(100, 'K') + " = 1\n",
       {"f.toml:2:1: unknown key " + std::string(100, 'K') +
        " in [API]; known here: Cert, Enabled, Key, Listen, SecretToken, TLS, HealthCheckOpen, MetricsOpen"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config cfg;
    auto st = DecodeConfig(c.text, cfg, "f.toml");
    ASSERT_TRUE(st) << st.error();
    EXPECT_EQ(cfg.Origin.Warnings, c.warnings);
  }
  config cfg;
  // UnixID comes after the misspelled key on purpose, to show that reading goes on past it within
  // the same table.
  ASSERT_TRUE(DecodeConfig("[[Users]]\nName = \"a\"\nPrimaryGrop = 1\nUnixID = 7\n", cfg));
  ASSERT_EQ(cfg.Users.size(), 1u);
  EXPECT_EQ(cfg.Users[0].UnixID, 7) << "the rest of the table still loads";

  // 3000 distinct unknown keys, each of which would earn its own warning. The list stops at 1000
  // and one closing line is added, which makes 1001.
  std::string slips;
  for (int i = 0; i < 3000; ++i) slips += "k" + std::to_string(i) + " = 1\n";
  config many;
  ASSERT_TRUE(DecodeConfig(slips, many));
  ASSERT_EQ(many.Origin.Warnings.size(), 1001u) << "bounded, whatever the file holds";
  EXPECT_EQ(many.Origin.Warnings.back(), "more warnings left out");
}

TEST(DecodeConfig, WrongTypesAreErrorsWithLineAndColumn) {
  // Positions point at the offending value, or at the single element within a list: in
  // "OtherGroups = [1, "2"]" the string starts at column 19. Indentation counts, so "  TLS = 1"
  // reports column 9. A known table of the wrong kind is reported at its bracket, column 1. The
  // key is quoted as the text spells it, hence "debug" in the lower-case row.
  struct Case {
    const char* name;
    const char* text;
    const char* error;
  } cases[] = {
      {"Debug as string", "Debug = \"yes\"\n",
       "test.toml:1:9: key Debug: expected a boolean, found a string"},
      {"TLS as integer", "[Frontend]\n  TLS = 1\n",
       "test.toml:2:9: key TLS: expected a boolean, found an integer"},
      {"UnixID as float", "[[Users]]\nUnixID = 1.5\n",
       "test.toml:2:10: key UnixID: expected an integer, found a float"},
      {"OtherGroups element", "[[Users]]\nOtherGroups = [1, \"2\"]\n",
       "test.toml:2:19: key OtherGroups: expected an integer, found a string"},
      {"Servers not an array", "[Backend]\nServers = \"ldap://x\"\n",
       "test.toml:2:11: key Servers: expected an array, found a string"},
      {"Users as a table", "[Users]\nName = \"x\"\n",
       "test.toml:1:1: key Users: expected an array of tables, found a table"},
      {"section as value", "Backend = 3\n",
       "test.toml:1:11: key Backend: expected a table, found an integer"},
      {"case-insensitive key checked too", "debug = 1\n",
       "test.toml:1:9: key debug: expected a boolean, found an integer"},
      {"MaxMessageSize zero", "[Frontend]\nMaxMessageSize = 0\n",
       "test.toml:2:18: key MaxMessageSize: expected a positive integer, found an integer"},
      {"MaxBindFailures negative", "[Frontend]\nMaxBindFailures = -1\n",
       "test.toml:2:19: key MaxBindFailures: expected an integer from 0 to 4294967295, found an integer"},
      {"Mail as integer", "[[Users]]\nMail = 1\n",
       "test.toml:2:8: key Mail: expected a string or an array of strings, found an integer"},
      {"Mail element", "[[Users]]\nMail = [\"a@x\", 2]\n",
       "test.toml:2:16: key Mail: expected a string, found an integer"},
      {"Disabled as string", "[[Users]]\nDisabled = \"yes\"\n",
       "test.toml:2:12: key Disabled: expected a boolean, found a string"},
      {"MemberGroups element", "[[Groups]]\nMemberGroups = [\"admins\"]\n",
       "test.toml:2:17: key MemberGroups: expected an integer, found a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config cfg;
    auto st = DecodeConfig(c.text, cfg, "test.toml");
    // The error may only be read once the call is known to have failed.
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), c.error);
  }
}

TEST(DecodeConfig, CredentialsReadAndCheckedWhereTheyAre) {
  config cfg;
  // The secret has 16 base32 characters of 5 bits each, exactly the 80 bits required; the refused
  // one below has 8, which makes 40. The second app password writes its keys in lower case to show
  // that inline tables ignore case as well.
  auto st = DecodeConfig(R"([[Users]]
Name = "alice"
PassHash = "$2b$04$8ZdO2X52NuP1B6UMb4jO1.lL/AilPxUdlxoaVf9ptvABVO8tvYC0G"
TOTPSecret = "GEZDGNBVGY3TQOJQ"
AppPasswords = [ { Name = "mail", PassHash = "{SSHA}NSZEu/ZzEMKdBO5ESNEYml3qKRYBAgMEBQYHCA==" },
                 { name = "dav", passhash = "{SSHA}OedxRTmy1AxSravs7BQ4UpAN6L1qvxAK" } ]
)",
                         cfg, "t.toml");
  ASSERT_TRUE(st) << st.error();
  ASSERT_EQ(cfg.Users.size(), 1u);
  EXPECT_EQ(cfg.Users[0].TOTPSecret, "GEZDGNBVGY3TQOJQ");
  ASSERT_EQ(cfg.Users[0].AppPasswords.size(), 2u);
  EXPECT_EQ(cfg.Users[0].AppPasswords[1].Name, "dav");
  EXPECT_EQ(cfg.Users[0].AppPasswords[1].PassHash, "{SSHA}OedxRTmy1AxSravs7BQ4UpAN6L1qvxAK");

  // These errors name the user as well as the position. In the cost row Name follows PassHash and
  // bob is still named, so the message cannot depend on the order of keys. Cost 15 is one above
  // the highest allowed. For app passwords the position is that of the entry at fault: the second
  // one when a name repeats. The last row is a plain type error and therefore has the general form
  // without a user.
  const struct {
    const char* name;
    const char* text;
    const char* error;
  } cases[] = {
      {"cleartext", "[[Users]]\nName = \"bob\"\n\npasshash = \"hunter2\"\n",
       "t.toml:4:12: user bob: PassHash: not a password hash (cleartext?)"},
      {"over cost", "[[Users]]\nPassHash = \"$2b$15$8ZdO2X52NuP1B6UMb4jO1.lL/AilPxUdlxoaVf9ptvABVO8tvYC0G\"\nName = \"bob\"\n",
       "t.toml:2:12: user bob: PassHash: bcrypt cost above 14: more than one bind may cost"},
      {"both forms", "[[Users]]\nName = \"bob\"\nPassSHA256 = \"00\"\nPassHash = \"{SHA}L55TUjtiq8FBorTWAZ0jy6g129A=\"\n",
       "t.toml:4:12: user bob: has both PassSHA256 and PassHash; keep one"},
      {"secret", "[[Users]]\nName = \"bob\"\nTOTPSecret = \"GEZDGNBV\"\n",
       "t.toml:3:14: user bob: TOTPSecret shorter than 80 bits"},
      {"second app password", "[[Users]]\nName = \"bob\"\nAppPasswords = [\n {Name = \"a\", PassHash = \"{SHA}L55TUjtiq8FBorTWAZ0jy6g129A=\"},\n {Name = \"b\", PassHash = \"{MD5}x\"}]\n",
       "t.toml:5:2: user bob: AppPasswords: b: PassHash: unknown scheme {MD5}"},
      {"app password without a name", "[[Users]]\nName = \"bob\"\nAppPasswords = [{PassHash = \"{SHA}L55TUjtiq8FBorTWAZ0jy6g129A=\"}]\n",
       "t.toml:3:17: user bob: AppPasswords: each needs a Name and a PassHash"},
      {"app password twice", "[[Users]]\nName = \"bob\"\nAppPasswords = [{Name = \"a\", PassHash = \"{SHA}L55TUjtiq8FBorTWAZ0jy6g129A=\"},\n{Name = \"a\", PassHash = \"{SHA}L55TUjtiq8FBorTWAZ0jy6g129A=\"}]\n",
       "t.toml:4:1: user bob: AppPasswords: a given twice"},
      {"app passwords not tables", "[[Users]]\nAppPasswords = [\"x\"]\n",
       "t.toml:2:17: key AppPasswords: expected a table, found a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config bad;
    auto refused = DecodeConfig(c.text, bad, "t.toml");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), c.error);
  }
}

TEST(DecodeConfig, ProxyBounds) {
  config defaults;
  // Read from a config that was never decoded into, so these defaults come from the type itself.
  EXPECT_EQ(defaults.Backend.ConnectTimeout, std::chrono::seconds(10));
  EXPECT_EQ(defaults.Backend.OperationTimeout, std::chrono::seconds(30));
  // 64 << 20 is 67108864 bytes, or 64 MiB.
  EXPECT_EQ(defaults.Backend.MaxSearchBytes, 64u << 20);
  config cfg;
  auto st = DecodeConfig("[Backend]\nConnectTimeout = 3\nOperationTimeout = 0\nMaxSearchBytes = 4096\n", cfg);
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(cfg.Backend.ConnectTimeout, std::chrono::seconds(3));
  EXPECT_EQ(cfg.Backend.OperationTimeout, std::chrono::seconds(0));
  EXPECT_EQ(cfg.Backend.MaxSearchBytes, 4096u);
  // Timeouts are bare numbers of seconds; a string with a unit is refused.
  EXPECT_FALSE(DecodeConfig("[Backend]\nConnectTimeout = \"5s\"\n", cfg));
  // Zero is no way to switch this bound off, unlike OperationTimeout above.
  EXPECT_FALSE(DecodeConfig("[Backend]\nMaxSearchBytes = 0\n", cfg));
}

TEST(DecodeConfig, TLSMinVersionIsOneTwoOrOneThree) {
  config defaults;
  EXPECT_EQ(defaults.Frontend.TLSMinVersion, net::TLSVersion::TLS12);
  config cfg;
  ASSERT_TRUE(DecodeConfig("[Frontend]\nTLSMinVersion = \"1.3\"\n", cfg));
  EXPECT_EQ(cfg.Frontend.TLSMinVersion, net::TLSVersion::TLS13);
  // 1.2 is also the default, so it is decoded into the config that already holds 1.3; in a fresh
  // one an ignored key would go unnoticed.
  ASSERT_TRUE(DecodeConfig("[Frontend]\nTLSMinVersion = \"1.2\"\n", cfg));
  EXPECT_EQ(cfg.Frontend.TLSMinVersion, net::TLSVersion::TLS12);
  // A string that is not accepted is quoted back in the message, while a value of another type is
  // named by its type. An unquoted 1.3 is a float in TOML and is refused even though it looks
  // right.
  struct Case {
    const char* value;
    const char* found;
  } cases[] = {{"\"1.1\"", "\"1.1\""}, {"\"TLSv1.3\"", "\"TLSv1.3\""}, {"\"\"", "\"\""}, {"1.3", "a float"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto refused = DecodeConfig(std::string("[Frontend]\nTLSMinVersion = ") + c.value + "\n", cfg, "v.toml");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), std::string("v.toml:2:17: key TLSMinVersion: expected \"1.2\" or \"1.3\", found ") + c.found);
  }
}

TEST(DecodeConfig, SyntaxErrorsCarryLineAndColumn) {
  config cfg;
  auto st = DecodeConfig("Debug = true\n[Backend\n", cfg, "test.toml");
  ASSERT_FALSE(st);
  // Only the file name and line are compared, so the column and wording of a syntax error stay
  // free.
  EXPECT_TRUE(st.error().starts_with("test.toml:2:")) << st.error();
  auto unnamed = DecodeConfig("[Backend\n", cfg);
  ASSERT_FALSE(unnamed);
  // Without a file name the message starts with the line number, with no stray colon in front.
  EXPECT_TRUE(unnamed.error().starts_with("1:")) << unnamed.error();
}

TEST(DecodeConfigFile, MissingFileAndFolder) {
  testsupport::TempDir dir;
  config cfg;
  auto missing = DecodeConfigFile((dir.Path() / "none.toml").string(), cfg);
  ASSERT_FALSE(missing);
  // The message joins the path and the system's text for a file that does not exist.
  EXPECT_EQ(missing.error(), "open " + (dir.Path() / "none.toml").string() + ": No such file or directory");
  // A folder must be refused too; the wording is left open.
  EXPECT_FALSE(DecodeConfigFile(dir.Path().string(), cfg));
  // The same config is used again after two failed loads, and a good file still fills it.
  auto ok = DecodeConfigFile(dir.Write("a.toml", "[Backend]\nBaseDN = \"dc=f\"\n"), cfg);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(cfg.Backend.BaseDN, "dc=f");
}

TEST(DecodeConfigFile, KeepsTheModificationTime) {
  testsupport::TempDir dir;
  const std::string path = dir.Write("a.toml", "");
  // Access time first, then modification time, both in whole seconds, which is what lets the check
  // below compare for equality.
  const utimbuf times{1773500966, 1773500966};
  // Has to come after the file is written, since writing sets the modification time to now.
  ASSERT_EQ(::utime(path.c_str(), &times), 0);
  config cfg;
  ASSERT_TRUE(DecodeConfigFile(path, cfg));
  EXPECT_EQ(cfg.Origin.Modified, std::chrono::system_clock::time_point(std::chrono::seconds(1773500966)));
}

TEST(DecodeConfig, NotesALastLineWithoutItsLineBreak) {
  // The first entry spells out std::pair because the type of the list is deduced from it; the
  // braced entries after it are converted to that type. Empty text has no unfinished line, and
  // "\r\n" counts as a line break.
  for (const auto& [text, midLine] : {std::pair{"", false}, {"Debug = true\n", false}, {"Debug = true", true},
                                      {"Debug = true\r\n", false}}) {
    SCOPED_TRACE(text);
    config cfg;
    ASSERT_TRUE(DecodeConfig(text, cfg));
    EXPECT_EQ(cfg.Origin.EndsMidLine, midLine);
  }
}

// A writer that never stops: each of the two reads, a second apart, sees the
// file grow under it.
TEST(DecodeConfigFile, RefusesAFileThatChangesWhileItIsRead) {
  testsupport::TempDir dir;
  // A single comment of 16 MiB: valid TOML, so nothing but the change can cause the refusal, and
  // long enough for the writer to append while it is being read.
  const std::string path = dir.Write("a.toml", std::string(16 << 20, '#') + "\n");
  // Atomic because the writer polls it while the test thread sets it.
  std::atomic<bool> stop{false};
  // Path and flag are captured by reference, so the thread has to be joined before they go out of
  // scope. It appends only comment lines, which keeps the text valid, and flushes each one so that
  // the file really grows.
  std::thread writer([&path, &stop] {
    std::ofstream out(path, std::ios::app);
    while (!stop) out << "# more\n" << std::flush;
  });
  config cfg;
  // The steady clock is not affected by changes to the system time, which could falsify the
  // measured duration.
  const auto started = std::chrono::steady_clock::now();
  auto loaded = DecodeConfigFile(path, cfg);
  const auto took = std::chrono::steady_clock::now() - started;
  // Stop and join before the first ASSERT: a failing ASSERT returns from the test, and destroying
  // a thread that is still joinable ends the whole program.
  stop = true;
  writer.join();
  ASSERT_FALSE(loaded);
  EXPECT_NE(loaded.error().find("the file changed while it was read"), std::string::npos) << loaded.error();
  // Only a lower bound, since reading 16 MiB twice takes additional time that varies by machine.
  EXPECT_GE(took, std::chrono::seconds(1)) << "read again after a second";
}

}  // namespace
}  // namespace veyrun
