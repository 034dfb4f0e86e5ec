/*
 * Feeds hand-built bind requests straight to handleBindRequest over an in-memory transport and
 * checks the result code, the malformed flag, the log and what reached the handler. A FakeBackend,
 * registered in the handler table, records the binds it gets and answers with a preset code or
 * fault; guards adds the TLS requirement and the throttle. Each request gets a new Connection, so
 * anything remembered between two requests lives in the fixture's members or in the throttle a
 * test attaches.
 */
#include <chrono>

#include <gtest/gtest.h>

#include "ldap/server/detail/bind.h"
#include "ldap/server/detail/connection.h"
#include "tests/support/memory_transport.h"
#include "tests/server/server_test_util.h"

namespace ldap {
namespace {

using namespace servertest;

class BindTest : public ::testing::Test {
 protected:
  // Members are initialised before this body runs, so backend already exists. The empty name is
  // the route taken when no other one fits the DN.
  BindTest() { table.Set("", backend); }

  BindHandling run(const ber::PacketPtr& req) {
    Connection conn(std::make_shared<MemoryTransport>(""));
    // Holds the encoded request that the view points into, so it must live until RunSync has run
    // the handler to its end.
    const TreeOctets octets(*req);
    return RunSync(handleBindRequest(octets.View(), table, conn, guards));
  }

  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
  HandlerTable<Binder> table;
  BindGuards guards;
};

TEST_F(BindTest, RefusalsAndMalformedRequests) {
  struct Case {
    const char* name;
    ber::PacketPtr req;
    uint64_t code;
    bool malformed;
    const char* log;  // a line the handling must log ("" for none)
  };
  // Two groups. Requests that can be read but ask for something unsupported give 48 and are not
  // malformed; those with missing or wrongly typed parts give 1 and are. A fourth child falls in
  // the first group, a missing third in the second.
  const Case cases[] = {
      {"version 2", BindOp("cn=a", "pw", 2), 48, false, "Unsupported LDAP version: 2\n"},
      {"SASL", App(0, {Int(3), Str("cn=a"), Seq({Str("PLAIN")}, ber::ClassContext, 3)}), 48, false,
       "SASL authentication is not supported\n"},
      {"unknown method", App(0, {Int(3), Str("cn=a"), Context(7, "x")}), 48, false,
       "Unknown LDAP authentication method\n"},
      {"simple with a fourth child", App(0, {Int(3), Str("cn=a"), Context(0, "pw"), Str("x")}), 48,
       false, "Simple bind request has wrong # children.  len(req.Children) != 3\n"},
      {"two children", App(0, {Int(3), Str("cn=a")}), 1, true, "Malformed bind request"},
      {"no children", App(0, {}), 1, true, "Malformed bind request"},
      {"version not an integer", App(0, {Str("3"), Str("cn=a"), Context(0, "pw")}), 1, true,
       "Malformed bind request"},
      {"DN not a string", App(0, {Int(3), Int(7), Context(0, "pw")}), 1, true,
       "Malformed bind request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStderr();
    BindHandling got = run(c.req);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(got.ResultCode, c.code);
    EXPECT_EQ(got.Malformed, c.malformed);
    EXPECT_NE(log.find(c.log), std::string::npos) << log;
  }
  // The backend is shared by all the cases, so one check covers the whole table.
  EXPECT_TRUE(backend->Binds().empty()) << "no refused bind may reach the handler";
}

TEST_F(BindTest, HandlerGetsDNAndPasswordUnchangedAndDecidesTheCode) {
  struct Case {
    const char* name;
    std::string dn, password;
    uint64_t handlerCode;
    std::optional<Error> handlerErr;
    const char* log;
  };
  // The spaces in the DN and after the password must survive. 0x1234 is 4660; cut to 8 bits it
  // would come back as 0x34, or 52. The last case shows that an error next to code 0 is logged but
  // does not change the result.
  const Case cases[] = {
      {"success", "cn=Alice, ou=Staff", "s3cr3t ", 0, std::nullopt, ""},
      {"anonymous", "", "", 0, std::nullopt, ""},
      {"denied", "cn=a", "bad", 49, std::nullopt, ""},
      {"code beyond 8 bits", "cn=a", "x", 0x1234, std::nullopt, ""},
      {"success with an error", "cn=a", "x", 0, Error::Plain("upstream slow"),
       "BindFn Error upstream slow\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new backend per case keeps the count of binds at one. It has to be registered again,
    // because the table still holds the previous one.
    backend = std::make_shared<FakeBackend>();
    backend->BindCode = c.handlerCode;
    backend->BindErr = c.handlerErr;
    table.Set("", backend);
    testing::internal::CaptureStderr();
    BindHandling got = run(BindOp(c.dn, c.password));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(got.ResultCode, c.handlerCode);
    EXPECT_EQ(got.BindDN, c.dn);
    EXPECT_FALSE(got.Malformed);
    ASSERT_EQ(backend->Binds().size(), 1u);
    EXPECT_EQ(backend->Binds()[0].DN, c.dn);
    EXPECT_EQ(backend->Binds()[0].Password, c.password);
    // Looks at the first character: a case that names no line requires that nothing at all is
    // logged.
    if (*c.log) {
      EXPECT_NE(log.find(c.log), std::string::npos) << log;
    } else {
      EXPECT_EQ(log, "");
    }
  }
}

TEST_F(BindTest, AFaultingHandlerGivesOperationsErrorAndIsLogged) {
  backend->BindThrows = true;
  testing::internal::CaptureStderr();
  BindHandling got = run(BindOp("cn=a", "pw"));
  std::string log = testing::internal::GetCapturedStderr();
  // The same code as for a malformed request, so the flag below is what tells a failing handler
  // from a bad message.
  EXPECT_EQ(got.ResultCode, 1u);
  EXPECT_FALSE(got.Malformed);
  // The shape compare's and search's guards log.
  EXPECT_NE(log.find("Bind function panic: bind handler fault\n"), std::string::npos) << log;
}

TEST_F(BindTest, RoutesByTheBindDNAsSent) {
  auto people = std::make_shared<FakeBackend>();
  table.Set("ou=people,dc=com", people);
  // The first DN ends in the registered name and goes to people. The second differs only in the
  // case of OU and falls back to the default backend, so routing compares letters exactly.
  run(BindOp("uid=x,ou=people,dc=com", "pw"));
  run(BindOp("uid=x,OU=people,dc=com", "pw"));
  EXPECT_EQ(people->Binds().size(), 1u);
  EXPECT_EQ(backend->Binds().size(), 1u);
}

// The memory transport is never under TLS.
TEST_F(BindTest, RequireTLSRefusesPasswordsWithoutTLSUnchecked) {
  guards.RequireTLS = true;
  testing::internal::CaptureStderr();
  // 13 is LDAP's confidentialityRequired. The bind is refused before the handler runs, so the
  // answer doesn't reveal whether the password was right.
  EXPECT_EQ(run(BindOp("cn=a", "pw")).ResultCode, 13u);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(backend->Binds().empty());
  EXPECT_NE(log.find("Bind refused: a password on a connection without TLS as cn=a from memory"),
            std::string::npos)
      << log;
  // The log names the DN and the peer but must not contain the password.
  EXPECT_EQ(log.find("pw"), std::string::npos) << log;
  // Without a password there is nothing to protect: the handler decides.
  EXPECT_EQ(run(BindOp("", "")).ResultCode, 0u);
  // A DN with an empty password carries no secret either, so it passes the guard like the
  // anonymous bind.
  EXPECT_EQ(run(BindOp("cn=a", "")).ResultCode, 0u);
  // Just the two binds without a password; the refused one would have made it 3.
  EXPECT_EQ(backend->Binds().size(), 2u);
}

TEST_F(BindTest, ThrottleCountsRefusedPasswordsOnlyAndRefusesWithBusyUnchecked) {
  auto clock = std::chrono::steady_clock::time_point{};
  // Two refused passwords are allowed before binds are held off. The clock is read by reference,
  // so the test moves it by hand.
  BindThrottle throttle({.MaxFailures = 2}, [&clock] { return clock; });
  // A plain pointer to a local: every run that uses it has to happen inside this test.
  guards.Throttle = &throttle;
  backend->BindCode = 52;  // an unreachable upstream is no wrong guess
  // Three failures, more than the limit of 2. Had they counted, the next bind would be answered
  // with 51 instead of 49.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(run(BindOp("cn=a", "pw")).ResultCode, 52u);
  backend->BindCode = 49;
  EXPECT_EQ(run(BindOp("cn=a", "pw")).ResultCode, 49u);
  // The second refusal reaches the limit. It is still answered by the handler; only the bind after
  // it is held off.
  EXPECT_EQ(run(BindOp("cn=a", "pw")).ResultCode, 49u);
  const size_t reached = backend->Binds().size();
  testing::internal::CaptureStderr();
  // Written in capitals on purpose: the throttle treats CN=A and cn=a as one name, unlike the
  // routing, so changing case does not give a fresh count.
  EXPECT_EQ(run(BindOp("CN=A", "pw")).ResultCode, 51u);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(backend->Binds().size(), reached) << "a throttled bind reaches no handler";
  EXPECT_NE(log.find("Bind throttled after repeated failures as CN=A from memory"), std::string::npos)
      << log;
  // Anonymous binds are never throttled; after the back-off a success clears the pair.
  EXPECT_EQ(run(BindOp("", "")).ResultCode, 49u);
  // One second is enough to end the back-off after these two failures.
  clock += std::chrono::seconds(1);
  backend->BindCode = 0;
  EXPECT_EQ(run(BindOp("cn=a", "pw")).ResultCode, 0u);
  backend->BindCode = 49;
  EXPECT_EQ(run(BindOp("cn=a", "pw")).ResultCode, 49u);
  // Had the success not cleared the two old failures, this bind would be throttled with 51.
  EXPECT_EQ(run(BindOp("cn=a", "pw")).ResultCode, 49u) << "the count started again";
}

}  // namespace
}  // namespace ldap
