// Binds against stored hashes, app passwords and TOTP codes, with a fake
// clock; what an unknown name costs, counted rather than timed; the pool's
// bound and deadline.
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "credentials/totp.h"
#include "ldap/ldap.h"
#include "logging/logging.h"
#include "service/config_backend/config_handler.h"
#include "service/config_backend/verify_pool.h"
#include "service/statistics/service_maps.h"
#include "tests/service/handler_calls.h"
#include "tests/support/password_digest.h"

namespace veyrun {
namespace {

// "correct horse", made with Python's crypt, argon2-cffi and hashlib.
constexpr const char* bcryptHorse = "$2b$04$8ZdO2X52NuP1B6UMb4jO1.lL/AilPxUdlxoaVf9ptvABVO8tvYC0G";
constexpr const char* argon2Horse = "$argon2id$v=19$m=256,t=1,p=2$M/2YIgJ4JVEzRV7OdCQhgA$fyjHpJEZW+aW0GDx6wOiPA";
constexpr const char* sshaHorse = "{SSHA}NSZEu/ZzEMKdBO5ESNEYml3qKRYBAgMEBQYHCA==";
constexpr const char* shaHorse = "{SHA}L55TUjtiq8FBorTWAZ0jy6g129A=";
constexpr const char* bcryptMail = "$2b$04$TGwUpusmVDx8KqtJhJIDXOFIC13gMFzPD1M3FBR/Dye8s6M/rysly";  // "mail app pw"
constexpr const char* argon2VPN = "$argon2id$v=19$m=256,t=1,p=1$zogcjeb1jX9zFRANyEGiLQ$YzhWnDy9NwtY1CQ/TDn3UQ";  // "vpn app pw"
constexpr const char* sshaDAV =  // "dav app pw"
    "{SSHA512}c9xdbfDd/QVnjmbo/vV9W7TVqSTUDQ2fyl6+bEssemqSpqGi2/SLvZ/IwJsN0fHoU6k40h+vULOHzRI5q9AyUzEyMzQ1Njc4";
// RFC 6238's key, "12345678901234567890".
constexpr const char* totpSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

using testsupport::FakeConn;
using testsupport::RunToEnd;

// The group number 5501 is the one SetUp gives "staff", so each user made here can be named under
// ou=staff. The third initializer, PassSHA256, stays empty: such a user is checked by PassHash
// alone, and "legacy" below is built by hand because it needs the reverse.
configUser user(std::string name, std::string passHash) {
  configUser u{std::move(name), {}, "", 5501, {}, 5001};
  u.PassHash = std::move(passHash);
  return u;
}

// Zero-padded to six digits because the code is appended to the password as text; a code of 1234
// printed without padding would change where the password ends.
std::string codeAt(int64_t unixSeconds) {
  return fmt::format("{:06}", credentials::TOTPCode(*credentials::DecodeTOTPSecret(totpSecret),
                                                    credentials::TOTPStep(unixSeconds)));
}

class CredentialsBindTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { InitStats(); }
  void SetUp() override {
    cfg_.Backend.BaseDN = "dc=x";
    cfg_.Groups = {{"staff", 5501}};
    configUser argon = user("argon", argon2Horse);
    argon.AppPasswords = {{"mail", bcryptMail}, {"dav", sshaDAV}};
    configUser totp = user("totp", sshaHorse);
    totp.TOTPSecret = totpSecret;
    totp.AppPasswords = {{"vpn", argon2VPN}};
    configUser legacy{"legacy", {}, testsupport::PassSHA256Of("legacypw"), 5501, {}, 5003};
    legacy.TOTPSecret = totpSecret;
    cfg_.Users = {user("bcrypt", bcryptHorse), argon, totp, legacy, user("sha", shaHorse)};
    ::testing::internal::CaptureStderr();
    // The handler reads the time through this lambda, so codes are judged against now_ and not the
    // real clock. Standard error is captured just around the construction, which leaves the
    // startup warnings in startupLog_ for WarnsOnceAboutUnsaltedUsers.
    handler_ = std::make_unique<configHandler>(cfg_, [this] { return now_.load(); });
    startupLog_ = ::testing::internal::GetCapturedStderr();
    // Turned on only after construction, so startupLog_ holds no debug lines. The logger is shared
    // by the whole process, hence the reset in TearDown.
    log.SetDebug(true);
  }
  void TearDown() override { log.SetDebug(false); }

  ldap::BindOutcome bind(const std::string& name, const std::string& password) {
    return RunToEnd(handler_->Bind(fmt::format("cn={},ou=staff,dc=x", name), password, conn_));
  }

  config cfg_;
  std::atomic<int64_t> now_{30'000'015};  // the middle of step 1,000,000
  std::unique_ptr<configHandler> handler_;
  std::string startupLog_;
  FakeConn conn_{"127.0.0.1:4343"};
};

// The rows depend on their order, because one handler serves them all and remembers which codes
// were used. "totp" spends the current code, so the same code and the one before it are refused
// afterwards. "legacy" has the same secret and can still use that code: use is remembered per
// user, not per secret. Its wrong-password row comes first to show that a failed bind does not
// spend the code.
TEST_F(CredentialsBindTest, MainAndAppPasswordsWithAndWithoutCodes) {
  // With 30-second steps, 30,000,015 lies in step 1,000,000, 29,999,985 in step 999,999 and
  // 29,999,955 in step 999,998. Starting mid-step keeps each code 15 seconds away from a step's
  // edge.
  const std::string now = codeAt(now_), previous = codeAt(now_ - 30), stale = codeAt(now_ - 60);
  const struct {
    const char* name;
    std::string user, password;
    // LDAP result codes: 0 is success, 49 is invalidCredentials.
    uint64_t code;
    const char* logged;  // "": not looked for
  } cases[] = {
      {"bcrypt", "bcrypt", "correct horse", 0, "Bind success as cn=bcrypt,ou=staff,dc=x from 127.0.0.1:4343\n"},
      {"bcrypt, wrong", "bcrypt", "correct hors", 49, ""},
      {"argon2id", "argon", "correct horse", 0, "Bind success as cn=argon,ou=staff,dc=x from 127.0.0.1:4343\n"},
      {"slow app password", "argon", "mail app pw", 0, "from 127.0.0.1:4343 (app password mail)"},
      {"fast app password", "argon", "dav app pw", 0, "(app password dav)"},
      {"app password of another user", "argon", "vpn app pw", 49, ""},
      {"app password with a code", "argon", "mail app pw" + now, 49, ""},
      {"unsalted form", "sha", "correct horse", 0, "Bind success as cn=sha"},
      {"main with code", "totp", "correct horse" + now, 0, "Bind success as cn=totp,ou=staff,dc=x from 127.0.0.1:4343\n"},
      {"the same code again", "totp", "correct horse" + now, 49, ""},
      {"an earlier code after it", "totp", "correct horse" + previous, 49, ""},
      {"main without a code", "totp", "correct horse", 49, ""},
      {"app password, no code", "totp", "vpn app pw", 0, "(app password vpn)"},
      {"app password, with a code", "totp", "vpn app pw" + now, 49, ""},
      {"PassSHA256, wrong password, right code", "legacy", "legacypX" + now, 49, ""},
      {"that code is still unused", "legacy", "legacypw" + now, 0, "Bind success as cn=legacy"},
      {"code two steps old", "legacy", "legacypw" + stale, 49, ""},
      {"code alone", "legacy", now, 49, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(bind(c.user, c.password).ResultCode, c.code);
    const std::string logged = ::testing::internal::GetCapturedStderr();
    // Refusals alike are collapsed in the log; successes are each written.
    if (*c.logged != '\0') {
      EXPECT_NE(logged.find(c.logged), std::string::npos) << logged;
    }
    // Checked on each row with debug logging on, for successes as well as refusals. The log's own
    // wording, "(app password mail)", does not contain "app pw", so a match here can only come
    // from a password that was written out.
    EXPECT_EQ(logged.find("correct horse"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("app pw"), std::string::npos) << logged;
  }
}

// The lower-case bind returns the outcome itself, with no awaitable to run. The three calls cover
// a main hash, an app password and a refusal, so both ways of binding must agree on each.
TEST_F(CredentialsBindTest, TheDigestOnTheCallersThreadGivesTheSameAnswers) {
  EXPECT_EQ(handler_->bind("cn=bcrypt,ou=staff,dc=x", "correct horse", "p").ResultCode, 0u);
  EXPECT_EQ(handler_->bind("cn=argon,ou=staff,dc=x", "mail app pw", "p").ResultCode, 0u);
  EXPECT_EQ(handler_->bind("cn=argon,ou=staff,dc=x", "correct hors", "p").ResultCode, 49u);
}

// One unsalted main hash and one PassSHA256 user; faults are warned about by name.
TEST_F(CredentialsBindTest, WarnsOnceAboutUnsaltedUsers) {
  // The two are "sha", for its {SHA} hash, and "legacy", for its PassSHA256. The salted {SSHA}
  // hash of "totp" is not counted.
  EXPECT_NE(startupLog_.find("2 users have unsalted password hashes"), std::string::npos) << startupLog_;
  config bad = cfg_;
  bad.Users = {user("broken", "$2b$99$x"), user("ok", bcryptHorse)};
  bad.Users[1].TOTPSecret = "not base32!";
  ::testing::internal::CaptureStderr();
  // A faulty user does not stop construction; the fault is logged and the other users are kept.
  // Both hashes in this list are of a salted form, which is why the word "unsalted" must be
  // missing from the log.
  configHandler handler(bad);
  const std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(logged.find("User broken: PassHash: malformed bcrypt string: it cannot be used to bind"), std::string::npos)
      << logged;
  EXPECT_NE(logged.find("User ok: TOTPSecret is not base32"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("unsalted"), std::string::npos) << logged;
  // A secret that cannot be decoded does not turn the second factor off: the right password alone
  // is still refused.
  EXPECT_EQ(handler.bind("cn=ok,ou=staff,dc=x", "correct horse", "p").ResultCode, 49u);
}

// An unknown name, a wrong group and a user without a usable hash each cost
// one check of a hash of the most common kind, as a wrong password does.
TEST_F(CredentialsBindTest, UnknownNamesCostOneHashOfTheCommonKind) {
  config many = cfg_;
  // The hash kinds count bcrypt 2, argon2id 1 and PassSHA256 1, and "e" has none, so bcrypt is the
  // kind that stands in for a missing hash.
  many.Users = {user("a", bcryptHorse), user("b", bcryptHorse), user("c", argon2Horse),
                configUser{"d", {}, testsupport::PassSHA256Of("d"), 5501, {}, 1}, user("e", "")};
  many.Groups.push_back({"other", 5502});
  configHandler handler(many);
  EXPECT_EQ(handler.DummyKind(), "bcrypt");
  // In order: a wrong password, an unknown name, a group that exists but is not the user's, a
  // group that does not exist, no group at all, and a user without a hash.
  for (const char* dn : {"cn=a,ou=staff,dc=x", "cn=nobody,ou=staff,dc=x", "cn=a,ou=other,dc=x", "cn=a,ou=none,dc=x",
                         "cn=a,dc=x", "cn=e,ou=staff,dc=x"}) {
    SCOPED_TRACE(dn);
    const uint64_t before = handler.HashesChecked();
    EXPECT_EQ(RunToEnd(handler.Bind(dn, "wrong", conn_)).ResultCode, 49u);
    // Exactly one more. No check at all would make an unknown name answer faster than a wrong
    // password, and two would make it slower; either difference tells a client which names exist.
    EXPECT_EQ(handler.HashesChecked(), before + 1);
  }
  // Ties and majorities of PassSHA256 keep the digest as the dummy.
  many.Users = {user("a", bcryptHorse), configUser{"d", {}, testsupport::PassSHA256Of("d"), 5501, {}, 1}};
  EXPECT_EQ(configHandler(many).DummyKind(), "PassSHA256");
}

// A session bound before a reload holds only while every credential of its
// user stays as it was.
TEST_F(CredentialsBindTest, SessionsHoldWhileTheCredentialsStay) {
  const ldap::BindOutcome bound = bind("argon", "mail app pw");
  ASSERT_EQ(bound.ResultCode, 0u);
  const std::string dn = "cn=argon,ou=staff,dc=x";
  // Another handler built from the same configuration accepts the value, so it does not depend on
  // the handler that issued it.
  EXPECT_TRUE(configHandler(cfg_).stillBound(dn, bound.Credentials, "p"));
  const struct {
    const char* name;
    // The lambdas capture nothing, so they convert to plain function pointers; the hash constants
    // have static storage and need no capture.
    void (*change)(configUser&);
  } cases[] = {
      {"PassHash", [](configUser& u) { u.PassHash = bcryptHorse; }},
      {"an app password's hash", [](configUser& u) { u.AppPasswords[0].PassHash = argon2VPN; }},
      {"an app password's name", [](configUser& u) { u.AppPasswords[0].Name = "imap"; }},
      {"an app password removed", [](configUser& u) { u.AppPasswords.pop_back(); }},
      {"a TOTP secret added", [](configUser& u) { u.TOTPSecret = totpSecret; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config next = cfg_;
    // Users[1] is "argon" by the order in SetUp, and its AppPasswords[0] is "mail", the one used
    // to bind. The session ends even when something else changes: the main hash, or the removal of
    // "dav", which pop_back drops. Each row edits a fresh copy, so the changes do not add up.
    c.change(next.Users[1]);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(configHandler(next).stillBound(dn, bound.Credentials, "p"));
    (void)::testing::internal::GetCapturedStderr();
  }
}

TEST(VerifyPool, BusyWhenFullOrPastTheDeadline) {
  // One thread and one waiting place: the third check at the same time has nowhere to go.
  VerifyPool pool(1, 1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> started{0};
  auto blocker = [&] {
    ++started;
    released.wait();
    return true;
  };
  boost::asio::io_context ctx;
  // Without the guard, ctx.run() could return as soon as no check was pending, and the futures of
  // later submissions would never be filled.
  auto keepRunning = boost::asio::make_work_guard(ctx);
  const auto later = std::chrono::steady_clock::now() + std::chrono::hours(1);
  // Indexed by order of submission: 0 the blocker, 1 the waiting check, 2 the one too many, 3 the
  // late one.
  std::vector<std::future<Verified>> results;
  auto submit = [&](std::function<bool()> check, std::chrono::steady_clock::time_point deadline) {
    results.push_back(boost::asio::co_spawn(ctx, pool.Run(std::move(check), deadline), boost::asio::use_future));
  };
  submit(blocker, later);  // runs, holding the only thread
  std::thread io([&] { ctx.run(); });
  while (started.load() == 0) std::this_thread::yield();
  // The blocker has counted itself in started by now, so it occupies the thread and has left the
  // waiting place free for this check.
  submit([] { return false; }, later);  // waits: the one place
  // A check that waits gives no sign of it, unlike a running one, so the io thread gets time to
  // queue it before the third arrives.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  submit([] { return true; }, later);  // no place left
  // Read while the blocker still holds the thread: a full pool answers at once and does not wait
  // for room.
  EXPECT_EQ(results[2].get(), Verified::Busy);
  // Must come before results[0].get(), which would otherwise block for good, as the blocker waits
  // on this promise.
  release.set_value();
  EXPECT_EQ(results[0].get(), Verified::Match);
  EXPECT_EQ(results[1].get(), Verified::NoMatch);
  // The pool is idle again, so Busy comes from the deadline alone, although the check itself would
  // have returned true.
  submit([] { return true; }, std::chrono::steady_clock::now() - std::chrono::seconds(1));
  EXPECT_EQ(results[3].get(), Verified::Busy);
  // Dropping the guard lets run() return once its work is done; join would hang without it.
  keepRunning.reset();
  io.join();
}

}  // namespace
}  // namespace veyrun
