// The proxy backend's pure parts: server URLs, the server list's JSON, the
// choice of server and the attributes sent upstream.
#include <gtest/gtest.h>

#include "ldap/filter/filter.h"
#include "service/proxy/ldap_handler.h"
#include "service/proxy/ldap_url.h"

namespace veyrun {
namespace {

using std::chrono::nanoseconds;

// The scheme is folded to lower case and the host is not. User info, path and query are dropped,
// and the brackets of an IPv6 address are removed. Without a port, ldap gets 389 and ldaps 636.
TEST(ParseURL, Table) {
  struct Case {
    std::string url;
    std::string scheme, host;
    int64_t port;  // 0: the parse fails
    std::string error = "";  // part of the error text
  };
  const Case cases[] = {
      {"ldap://ldap.example.com", "ldap", "ldap.example.com", 389},
      {"ldaps://ldap.example.com", "ldaps", "ldap.example.com", 636},
      {"LDAPS://Ldap.Example.com:1636", "ldaps", "Ldap.Example.com", 1636},
      {"ldap://user:pw@10.0.0.1:1389/dc=example?uid", "ldap", "10.0.0.1", 1389},
      {"ldap://[::1]:389", "ldap", "::1", 389},
      {"ldaps://[2001:db8::1]", "ldaps", "2001:db8::1", 636},
      {"ldap://h:65535", "ldap", "h", 65535},
      {"ldap://h:1", "ldap", "h", 1},
      {"ldap://h:0", "", "", 0, "1..65535"},
      {"ldap://h:65536", "", "", 0, "65535"},
      {"ldap://h:", "", "", 0, "empty port"},
      {"ldap://h:abc", "", "", 0, "65535"},
      {"ldap://h:389:1", "", "", 0, "65535"},
      {"ldap://[::1", "", "", 0, "LDAP server URL"},
      {"http://h", "", "", 0, "Unknown LDAP scheme: http"},
      {"FTP://h", "", "", 0, "Unknown LDAP scheme: ftp"},
      {"h:389", "", "", 0, "LDAP server URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto parsed = parseURL(c.url);
    if (c.port == 0) {
      ASSERT_FALSE(parsed);
      EXPECT_NE(parsed.error().Text().find(c.error), std::string::npos) << parsed.error().Text();
      continue;
    }
    ASSERT_TRUE(parsed) << parsed.error().Text();
    EXPECT_EQ(parsed->Scheme, c.scheme);
    EXPECT_EQ(parsed->Hostname, c.host);
    EXPECT_EQ(parsed->Port, c.port);
    // A parsed server starts as down, so chooseBestServer passes over it until its status is
    // changed.
    EXPECT_EQ(parsed->Status, backendDown);
    EXPECT_EQ(parsed->Ping, nanoseconds(0));
  }
}

TEST(BackendAddress, BracketsIPv6Only) {
  // Hostname is stored without brackets, so they have to be put back here; "::1:1389" would not
  // show where the address ends.
  EXPECT_EQ(backendAddress(*parseURL("ldap://[::1]:1389")), "[::1]:1389");
  EXPECT_EQ(backendAddress(*parseURL("ldaps://127.0.0.1")), "127.0.0.1:636");
}

TEST(ServersJSON, FieldOrderAndFallback) {
  std::vector<ldapBackend> servers = {{"ldaps", "a.example", 636, backendUp, nanoseconds(1500)},
                                      {"ldap", "::1", 389, backendDown, nanoseconds(0)}};
  // The field order is part of the expected text. Status is written as a number, 1 for up and 0
  // for down, and Ping as a count of nanoseconds.
  EXPECT_EQ(serversJSON(servers),
            R"([{"Scheme":"ldaps","Hostname":"a.example","Port":636,"Status":1,"Ping":1500},)"
            R"({"Scheme":"ldap","Hostname":"::1","Port":389,"Status":0,"Ping":0}])");
  servers[0].Hostname = "\xff\xfe";  // not UTF-8: cannot be encoded
  // One name that cannot be encoded empties the whole list, although the second server is still
  // valid.
  EXPECT_EQ(serversJSON(servers), "[]");
  EXPECT_EQ(serversJSON({}), "[]");
}

TEST(ChooseBestServer, SmallestPingFirstListedOnTie) {
  using namespace std::chrono_literals;
  auto up = [](nanoseconds ping) { return ldapBackend{"ldap", "h", 389, backendUp, ping}; };
  // Its ping of 0 is smaller than that of any server that is up here, so it has to be passed over
  // by its status; comparing pings alone would choose it.
  auto down = ldapBackend{"ldap", "h", 389, backendDown, 0ns};
  struct Case {
    const char* name;
    std::vector<ldapBackend> servers;
    int want;  // index, -1 for none
  };
  // The limit itself is excluded: a ping equal to pingLimit gives no server, one nanosecond less
  // is accepted.
  const Case cases[] = {
      {"tie goes to the first", {up(5ms), up(5ms)}, 0},
      {"faster second", {up(9ms), up(3ms)}, 1},
      {"down is skipped", {down, up(9ms)}, 1},
      {"none up", {down, down}, -1},
      {"at the limit never", {up(ldapHandler::pingLimit)}, -1},
      {"just under the limit", {up(ldapHandler::pingLimit - 1ns)}, 0},
      {"empty", {}, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ldapBackend* chosen = chooseBestServer(c.servers);
    // The result points into the list passed in, so the subtraction gives its index, and the
    // pointer is good only as long as that vector is unchanged.
    EXPECT_EQ(chosen == nullptr ? -1 : static_cast<int>(chosen - c.servers.data()), c.want);
  }
}

TEST(UpstreamAttributes, FilterNamesAddedToNamedLists) {
  struct Case {
    const char* filter;
    std::vector<std::string> requested, want;
  };
  // Names are added in the filter's order, also from under a negation: "sn" becomes sn, cn, mail,
  // gidNumber. An empty list or one with "*" already asks for all user attributes and stays as it
  // is. "1.1" asks for none and is replaced by the filter's names. Names compare without case, so
  // "UID" adds nothing to "uid".
  const Case cases[] = {
      // nslcd and SSSD: the filter's attributes are missing from the list.
      {"(&(objectClass=posixAccount)(uid=alice))", {"uid", "uidNumber"},
       {"uid", "uidNumber", "objectClass"}},
      {"(uid=alice)", {}, {}},
      {"(uid=alice)", {"cn", "*"}, {"cn", "*"}},
      {"(UID=alice)", {"uid"}, {"uid"}},
      {"(uid=alice)", {"1.1"}, {"uid"}},
      {"(|(cn=x*)(!(mail=*))(gidNumber>=5))", {"sn"}, {"sn", "cn", "mail", "gidNumber"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    auto filter = ldap::ParseFilter(c.filter);
    ASSERT_TRUE(filter);
    EXPECT_EQ(upstreamAttributes(c.requested, *filter), c.want);
  }
}

}  // namespace
}  // namespace veyrun
