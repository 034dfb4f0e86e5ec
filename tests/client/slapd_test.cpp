// The client against a real slapd: binds, searches, paging, modify, TLS, many
// concurrent callers on one connection, and a server that dies under load.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "tests/support/run_blocking.h"
#include "ldap/client/conn.h"
#include "tests/client/fake_server.h"
#include "tests/support/slapd/slapd.h"

namespace {

using namespace clienttest;
using namespace boost::asio::experimental::awaitable_operators;
using ldap::Conn;
using ldap::ConnPtr;
using testsupport::Slapd;

// LDIF for count people: with "paged" and 23 the names run from paged0 to paged22. The empty line
// ends each record, and cn and sn are there because inetOrgPerson requires them.
std::string people(std::string_view prefix, int count) {
  std::string ldif;
  for (int i = 0; i < count; ++i) {
    ldif += fmt::format(
        "dn: uid={0}{1},ou=people,dc=example,dc=com\nobjectClass: inetOrgPerson\nuid: {0}{1}\n"
        "cn: {0} {1}\nsn: {1}\n\n",
        prefix, i);
  }
  return ldif;
}

// kill() returns before the other threads of the process have stopped: one still
// running may take a request sent at once. Waits until every thread is stopped.
void stopAndWait(pid_t pid) {
  ::kill(pid, SIGSTOP);
  // Linux lists each thread of the process as a directory here, with a stat file of its own. The
  // process must still exist, or the iterator throws.
  const auto tasks = std::filesystem::path("/proc") / std::to_string(pid) / "task";
  // Bounds the wait: past this point the function returns even if a thread is still running.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    bool allStopped = true;
    for (const auto& task : std::filesystem::directory_iterator(tasks)) {
      std::ifstream stat(task.path() / "stat");
      std::string line;
      std::getline(stat, line);
      // The state follows the command's closing parenthesis.
      auto end = line.rfind(')');
      // In "1234 (slapd) T 1" the state is two characters after the parenthesis. The search runs
      // from the right because a command name may itself contain one. A line that can't be read
      // gives '?', which counts as not stopped, so the threads are looked at again.
      char state = end != std::string::npos && end + 2 < line.size() ? line[end + 2] : '?';
      // T is stopped by a signal, t stopped by a tracer.
      if (state != 'T' && state != 't') {
        allStopped = false;
        break;
      }
    }
    if (allStopped || std::chrono::steady_clock::now() > deadline) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Null when dialling fails, with the failure already recorded. The coroutines here use EXPECT
// rather than ASSERT, since ASSERT expands to a plain return, which a coroutine may not contain.
asio::awaitable<ConnPtr> dialPlain(const Slapd& slapd) {
  auto conn = co_await Conn::Dial("tcp", slapd.Address());
  EXPECT_TRUE(conn) << conn.error().Text();
  co_return conn ? *conn : nullptr;
}

ldap::SearchRequest subtree(std::string filter) {
  ldap::SearchRequest r;
  r.BaseDN = std::string(Slapd::BaseDN);
  r.Scope = ldap::ScopeWholeSubtree;
  r.Filter = std::move(filter);
  return r;
}

// The DNs in the order the entries were received; an outcome without a result gives an empty list,
// so callers can compare without checking first.
std::vector<std::string> dns(const ldap::ClientSearchOutcome& found) {
  std::vector<std::string> out;
  if (found.Result)
    for (const auto& e : found.Result->Entries) out.push_back(e->DN);
  return out;
}

TEST(Slapd, BindGoodAndBad) {
  Slapd slapd;
  // A coroutine lambda's captures live in the lambda object, not in the coroutine's frame.
  // RunCoroutine keeps that object as its parameter until the run is over, and slapd is declared
  // outside so that it outlives both.
  RunCoroutine([&slapd](asio::any_io_executor) -> asio::awaitable<void> {
    ConnPtr conn = co_await dialPlain(slapd);
    struct Case {
      std::string_view dn, password;
      uint64_t code;
    };
    // All four binds use one connection, so the last also shows that a refused bind leaves it
    // usable. An unknown DN gets the same code as a wrong password.
    const Case cases[] = {
        {Slapd::RootDN, Slapd::RootPassword, 0},
        {Slapd::AliceDN, Slapd::AlicePassword, 0},
        {Slapd::AliceDN, "wrong", ldap::LDAPResultInvalidCredentials},
        {"uid=nobody,ou=people,dc=example,dc=com", "x", ldap::LDAPResultInvalidCredentials},
    };
    for (const auto& c : cases) {
      auto bound = co_await conn->Bind(std::string(c.dn), std::string(c.password));
      // A successful bind has no error to ask for a code, so it is mapped to 0, the value the
      // table uses for success.
      EXPECT_EQ(bound ? 0 : bound.error().ResultCode(), c.code) << c.dn << " " << c.password;
    }
    co_await conn->Close();
  });
}

TEST(Slapd, SearchReturnsEntriesAndReferrals) {
  Slapd slapd;
  RunCoroutine([&slapd](asio::any_io_executor) -> asio::awaitable<void> {
    ConnPtr conn = co_await dialPlain(slapd);
    // One filter for two kinds of answer: alice comes back as an entry, ou=elsewhere as a
    // referral, so only alice's DN may appear among the entries.
    auto request = subtree("(|(uid=alice)(ou=elsewhere))");
    request.Attributes = {"uid", "mail"};
    auto found = co_await conn->Search(request);
    // The text after << is evaluated only when the check fails, so Err is not dereferenced when it
    // is null.
    EXPECT_FALSE(found.Err) << found.Err->Text();
    EXPECT_EQ(dns(found), std::vector<std::string>{std::string(Slapd::AliceDN)});
    if (found.Result && found.Result->Entries.size() == 1) {
      const auto& alice = *found.Result->Entries[0];
      EXPECT_EQ(alice.GetAttributeValue("mail"), "alice@example.com");
      EXPECT_EQ(alice.GetAttributeValue("cn"), "");  // not asked for
      EXPECT_EQ(found.Result->Referrals.size(), 1u);
      // slapd appends the search's scope to the stored URI.
      for (const auto& referral : found.Result->Referrals)
        EXPECT_TRUE(referral.starts_with(Slapd::ReferralURI)) << referral;
    }
    auto missing = subtree("(objectClass=*)");
    missing.BaseDN = "ou=nowhere,dc=example,dc=com";
    auto none = co_await conn->Search(missing);
    // 32 is LDAP's noSuchObject: the search base does not exist.
    EXPECT_TRUE(none.Err && none.Err->ResultCode() == 32);
    co_await conn->Close();
  });
}

TEST(Slapd, PagedSearchCoversMoreEntriesThanOnePage) {
  Slapd slapd(testsupport::SlapdOptions{people("paged", 23), 500});
  RunCoroutine([&slapd](asio::any_io_executor) -> asio::awaitable<void> {
    ConnPtr conn = co_await dialPlain(slapd);
    auto request = subtree("(uid=paged*)");
    // 23 matches in pages of 5 arrive as 5, 5, 5, 5 and 3, merged into one outcome.
    auto found = co_await conn->SearchWithPaging(request, 5);
    EXPECT_FALSE(found.Err) << found.Err->Text();
    std::vector<std::string> got = dns(found);
    // std::unique finds only neighbouring duplicates, so the list has to be sorted first. If it
    // returns the end, no entry was delivered on two pages.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got.size(), 23u);
    EXPECT_EQ(std::unique(got.begin(), got.end()), got.end());
    // One paging control per page: 5 pages of at most 5.
    EXPECT_EQ(found.Result->Controls.size(), 5u);
    co_await conn->Close();
  });
}

TEST(Slapd, ModifyAddDeleteReplaceReadBack) {
  Slapd slapd;
  RunCoroutine([&slapd](asio::any_io_executor) -> asio::awaitable<void> {
    ConnPtr conn = co_await dialPlain(slapd);
    EXPECT_TRUE(co_await conn->Bind(std::string(Slapd::RootDN), std::string(Slapd::RootPassword)));
    // All three kinds of change travel in one request. Delete with an empty list removes the
    // attribute with whatever values it has.
    ldap::ModifyRequest change{std::string(Slapd::AliceDN)};
    change.Replace("mail", {"new@example.com"});
    change.Add("description", {"one", "two"});
    change.Delete("loginShell", {});
    EXPECT_TRUE(co_await conn->Modify(change));
    ldap::ModifyRequest dropOne{std::string(Slapd::AliceDN)};
    // With a value given, only that value goes: of "one" and "two" the read-back below must find
    // just "two".
    dropOne.Delete("description", {"one"});
    EXPECT_TRUE(co_await conn->Modify(dropOne));

    auto request = subtree("(uid=alice)");
    auto found = co_await conn->Search(request);
    EXPECT_TRUE(found.Result && found.Result->Entries.size() == 1u);
    if (found.Result && found.Result->Entries.size() == 1u) {
      const auto& alice = *found.Result->Entries[0];
      EXPECT_EQ(alice.GetAttributeValues("mail"), std::vector<std::string>{"new@example.com"});
      EXPECT_EQ(alice.GetAttributeValues("description"), std::vector<std::string>{"two"});
      EXPECT_TRUE(alice.GetAttributeValues("loginShell").empty());
    }
    ldap::ModifyRequest refused{"uid=nobody,ou=people,dc=example,dc=com"};
    refused.Replace("mail", {"x@example.com"});
    auto failed = co_await conn->Modify(refused);
    // error() may be read only when there is no value, so !failed has to come first.
    EXPECT_TRUE(!failed && failed.error().ResultCode() == 32);
    co_await conn->Close();
  });
}

TEST(Slapd, StartTLSThenSearch) {
  Slapd slapd;
  RunCoroutine([&slapd](asio::any_io_executor) -> asio::awaitable<void> {
    ConnPtr conn = co_await dialPlain(slapd);
    ldap::TLSConfig config;
    config.CAFile = slapd.Certificates().CAFile;
    auto upgraded = co_await conn->StartTLS(config);
    EXPECT_TRUE(upgraded) << upgraded.error().Text();
    EXPECT_TRUE(conn->isTLS());
    // A second upgrade is refused by an error and does not harm the connection: the bind and the
    // search below still run on it.
    auto again = co_await conn->StartTLS(config);
    EXPECT_TRUE(!again && again.error().ErrText() == "ldap: already encrypted");
    EXPECT_TRUE(co_await conn->Bind(std::string(Slapd::AliceDN), std::string(Slapd::AlicePassword)));
    auto request = subtree("(uid=bob)");
    auto found = co_await conn->Search(request);
    EXPECT_EQ(dns(found), std::vector<std::string>{"uid=bob,ou=people,dc=example,dc=com"});
    co_await conn->Close();
  });
}

TEST(Slapd, LDAPSWithAndWithoutVerification) {
  Slapd slapd;
  RunCoroutine([&slapd](asio::any_io_executor) -> asio::awaitable<void> {
    struct Case {
      const char* name;
      std::string serverName, caFile;
      bool insecure, ok;
    };
    const std::string ca = slapd.Certificates().CAFile;
    // The server's certificate is the same throughout; only the client's settings change. Without
    // a CA file the system's store is used, which does not know the test CA. The last case has a
    // wrong name and no CA, and passes because verification is off.
    const Case cases[] = {
        {"test CA, the IP address", "", ca, false, true},
        {"test CA, localhost", "localhost", ca, false, true},
        {"test CA, a name the certificate lacks", "ldap.example.com", ca, false, false},
        {"system trust store", "", "", false, false},
        {"verification off", "ldap.example.com", "", true, true},
    };
    for (const auto& c : cases) {
      ldap::TLSConfig config;
      config.ServerName = c.serverName;
      config.CAFile = c.caFile;
      config.InsecureSkipVerify = c.insecure;
      auto conn = co_await Conn::DialTLS("tcp", slapd.TLSAddress(), config);
      EXPECT_EQ(bool(conn), c.ok) << c.name << ": " << (conn ? "" : conn.error().Text());
      if (!conn) {
        EXPECT_EQ(conn.error().ResultCode(), ldap::ResultNetwork) << c.name;
        // A failed dial leaves no connection to search on or close.
        continue;
      }
      EXPECT_TRUE((*conn)->isTLS());
      auto request = subtree("(uid=alice)");
      auto found = co_await (*conn)->Search(request);
      EXPECT_EQ(dns(found).size(), 1u) << c.name;
      // Left at its defaults: a connection encrypted from the start must refuse StartTLS with the
      // same text as an upgraded one.
      ldap::TLSConfig unused;
      auto upgraded = co_await (*conn)->StartTLS(unused);
      EXPECT_TRUE(!upgraded && upgraded.error().ErrText() == "ldap: already encrypted");
      co_await (*conn)->Close();
    }
  });
}

// 50 coroutines, 4 searches each, on one connection served by 4 threads: every
// search must get exactly its own entry.
asio::awaitable<int> searchOwnEntries(ConnPtr conn, int who) {
  int right = 0;
  // Each caller waits for one search before starting the next, so at most 50 are under way at
  // once, one for each caller.
  for (int round = 0; round < 4; ++round) {
    auto request = subtree(fmt::format("(uid=many{})", who));
    auto found = co_await conn->Search(request);
    std::string expected = fmt::format("uid=many{},ou=people,dc=example,dc=com", who);
    // The whole list is compared, so a missing entry, an extra one or another caller's all count
    // as wrong. The filter has no wildcard: many1 does not match many10.
    if (!found.Err && dns(found) == std::vector<std::string>{expected}) ++right;
  }
  co_return right;
}

TEST(Slapd, ConcurrentSearchesOnOneConnEachGetTheirOwn) {
  Slapd slapd(testsupport::SlapdOptions{people("many", 50), 500});
  asio::io_context io;
  // Without the guard, run() would return at once in threads that start before there is any work.
  auto guard = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&io] { io.run(); });

  // The test's own thread only waits here; the four threads above run the coroutine.
  auto conn = testsupport::RunBlocking(io.get_executor(), Conn::Dial("tcp", slapd.Address()));
  ASSERT_TRUE(conn) << conn.error().Text();
  std::vector<std::future<int>> callers;
  // All callers are started before the first result is collected, otherwise the searches would run
  // one caller at a time.
  for (int who = 0; who < 50; ++who)
    callers.push_back(asio::co_spawn(io, searchOwnEntries(*conn, who), asio::use_future));
  int right = 0;
  // get() also rethrows an exception that ended a caller's coroutine.
  for (auto& caller : callers) right += caller.get();
  EXPECT_EQ(right, 200);
  testsupport::RunBlocking(io.get_executor(), (*conn)->Close());

  // The guard goes first: while it holds, run() does not return and join() would wait forever. The
  // threads must be joined before io is destroyed.
  guard.reset();
  for (auto& t : threads) t.join();
}

TEST(Slapd, ServerKilledWhileRequestsWait) {
  Slapd slapd;
  RunCoroutine([&slapd](asio::any_io_executor) -> asio::awaitable<void> {
    ConnPtr conn = co_await dialPlain(slapd);
    EXPECT_TRUE(co_await conn->Bind(std::string(Slapd::AliceDN), std::string(Slapd::AlicePassword)));
    // Frozen, slapd takes the requests but answers none; then it dies.
    stopAndWait(slapd.Pid());
    // The lambda is a named variable because the coroutine reads slapd through its capture after
    // suspending; a temporary would be gone by then.
    auto killLater = [&slapd]() -> asio::awaitable<void> {
      asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(300));
      co_await timer.async_wait(asio::use_awaitable);
      slapd.Kill();
    };
    // Nothing runs yet: an awaitable starts when it is awaited, so the 300 ms begin together with
    // the two requests below, which leaves them time to be sent before the kill.
    auto killTask = killLater();
    auto request = subtree("(uid=alice)");
    // && waits for all three. The kill task returns void and adds nothing to the result, which
    // leaves the search's and the bind's outcome to unpack.
    auto [search, bound] = co_await (std::move(killTask) &&
                                     (conn->Search(request) && conn->Bind("cn=x", "y")));
    // Both waiting requests must end with an error when the connection breaks. The texts differ: a
    // search speaks of a message, a bind of a response.
    EXPECT_EQ(search.Err ? search.Err->Text() : "no error",
              ldap::Error::New(ldap::ResultNetwork, "ldap: could not retrieve message").Text());
    EXPECT_EQ(bound ? "no error" : bound.error().Text(),
              ldap::Error::New(ldap::ResultNetwork, "ldap: could not retrieve response").Text());
    // A request made after the loss gets a third text, which tells a connection known to be closed
    // from one that broke while waiting.
    auto later = co_await conn->Search(request);
    EXPECT_EQ(later.Err ? later.Err->Text() : "no error",
              ldap::Error::New(ldap::ResultNetwork, "ldap: connection closed").Text());
    co_await conn->Close();
  });
}

}  // namespace
