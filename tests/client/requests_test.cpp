// Golden octets of every request the client writes, and reading of responses.
#include <gtest/gtest.h>

#include <functional>
#include <tuple>

#include "ber/read.h"
#include "ldap/client/modify_request.h"
#include "ldap/client/detail/requests.h"
#include "ldap/client/detail/responses.h"
#include "ldap/control/control.h"
#include "ldap/filter/filter.h"
#include "tests/support/hex.h"

namespace {

using namespace ldap;
using testhex::FromHex;
using testhex::ToHex;

// Puts op behind the message ID, as the second child of a new envelope. For unbind with ID 3 this
// gives 30 05, then 02 01 03 for the ID, then 42 00 for the operation.
ber::PacketPtr withEnvelope(uint64_t id, ber::PacketPtr op) {
  auto message = newRequestEnvelope(id);
  message->AppendChild(op);
  return message;
}

ber::PacketPtr searchMessage(uint64_t id, const SearchRequest& request) {
  auto op = encodeSearchRequest(request);
  EXPECT_TRUE(op) << op.error().Text();
  auto message = withEnvelope(id, *op);
  // Controls are a third child, after the operation. With none set the element is left out
  // entirely rather than sent empty.
  if (!request.Controls.empty()) message->AppendChild(encodeControls(request.Controls));
  return message;
}

// build returns the complete packet to compare, because not every case is a message in an envelope
// made here: the StartTLS encoder supplies its own and the partial attribute has none. As a
// function it runs inside the loop, so a failure while building is reported under the case's name.
struct RequestCase {
  const char* name;
  std::function<ber::PacketPtr()> build;
  const char* golden;
};

TEST(Requests, GoldenOctets) {
  const RequestCase cases[] = {
      {"bind", [] { return withEnvelope(1, encodeBindRequest("cn=admin", "secret")); },
       "301a02010160150201030408636e3d61646d696e8006736563726574"},
      {"bind with empty name and password",
       [] { return withEnvelope(2, encodeBindRequest("", "")); }, "300c020102600702010304008000"},
      {"bind keeps the password's octets",
       [] { return withEnvelope(1, encodeBindRequest("", std::string("\x00\xff", 2))); },
       "300e02010160090201030400800200ff"},
      {"unbind", [] { return withEnvelope(3, encodeUnbindRequest()); }, "30050201034200"},
      {"start tls", [] { return encodeStartTLSRequest(1); },
       "301d02010177188016312e332e362e312e342e312e313436362e3230303337"},
      {"search with no limits and no attributes",
       [] {
         // Fields left unset are still written: after scope 0a 01 02 come 0a 01 00, 02 01 00, 02
         // 01 00 and 01 01 00 for dereferencing, both limits and TypesOnly, and the message ends
         // in 30 00, the empty attribute list.
         SearchRequest r;
         r.BaseDN = "dc=x";
         r.Scope = ScopeWholeSubtree;
         r.Filter = "(objectClass=*)";
         return searchMessage(1, r);
       },
       "30290201016324040464633d780a01020a0100020100020100010100870b6f626a656374436c6173733000"},
      {"search with every field set and a negative size limit",
       [] {
         // The size limit of -1 goes out as an unsigned 64-bit number: 02 09, a zero octet, then
         // eight ff. The time limit of 30 is 02 01 1e, and TypesOnly is written with 01 as its
         // content octet.
         SearchRequest r;
         r.BaseDN = "ou=people,dc=x";
         r.Scope = ScopeSingleLevel;
         r.DerefAliases = DerefAlways;
         r.SizeLimit = -1;
         r.TimeLimit = 30;
         r.TypesOnly = true;
         r.Filter = "(uid=alice)";
         r.Attributes = {"cn", "mail"};
         return searchMessage(7, r);
       },
       "30460201076341040e6f753d70656f706c652c64633d780a01010a0103020900ffffffffffffffff02011e010101"
       "a30c04037569640405616c696365300a0402636e04046d61696c"},
      {"search with a paging control",
       [] {
         // The control adds 37 octets to the plain search, so the outer length grows from 29 to 4e
         // (41 to 78). Its value holds the page size, 02 01 64 for 100, and 04 00, an empty cookie
         // for the first page.
         SearchRequest r;
         r.BaseDN = "dc=x";
         r.Scope = ScopeWholeSubtree;
         r.Filter = "(objectClass=*)";
         r.Controls.push_back(std::make_shared<ControlPaging>(100));
         return searchMessage(2, r);
       },
       "304e0201026324040464633d780a01020a0100020100020100010100870b6f626a656374436c6173733000"
       "a02330210416312e322e3834302e3131333535362e312e342e333139040730050201640400"},
      {"modify groups changes by kind",
       [] {
         // The calls come as replace, delete, add, but the octets hold add (0a 01 00), delete (0a
         // 01 01), replace (0a 01 02). The delete without values carries an empty set, 31 00.
         ModifyRequest m("uid=a,dc=x");
         m.Replace("mail", {"m@x", "n@x"});
         m.Delete("sn", {});
         m.Add("cn", {"A"});
         return withEnvelope(4, m.encode());
       },
       "30490201046644040a7569643d612c64633d783036300e0a010030090402636e3103040141300b0a0101300604"
       "02736e310030170a0102301204046d61696c310a04036d407804036e4078"},
      {"partial attribute", [] { return PartialAttribute{"mail", {"m@x", "n@x"}}.encode(); },
       "301204046d61696c310a04036d407804036e4078"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto packet = c.build();
    // Both sides pass through ToHex, so a mismatch prints readable hex in one form.
    EXPECT_EQ(ToHex(packet->Bytes()), ToHex(FromHex(c.golden)));
    // And the golden octets read back as one element of the same encoding.
    auto decoded = ber::DecodePacket(FromHex(c.golden));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(ToHex((*decoded)->Bytes()), ToHex(FromHex(c.golden)));
  }
}

// The messages written without a tree are the trees' octets.
TEST(Requests, DirectEncodingsAreTheTreesOctets) {
  SearchRequest plain;
  plain.BaseDN = "dc=x";
  plain.Scope = ScopeWholeSubtree;
  plain.Filter = "(objectClass=*)";
  SearchRequest full;
  // 300 octets need two length octets in BER (82 01 2c); the 200 of the long attribute name below
  // need one (81 c8).
  full.BaseDN = std::string(300, 'b');  // long forms of the length field
  full.Scope = ScopeSingleLevel;
  full.DerefAliases = DerefAlways;
  full.SizeLimit = -1;
  full.TimeLimit = 30;
  full.TypesOnly = true;
  full.Filter = "(&(objectClass=posixAccount)(uid=alice))";
  full.Attributes = {"uid", "uidNumber", std::string(200, 'a')};
  full.Controls.push_back(std::make_shared<ControlPaging>(100));
  // The IDs differ in width as well: 1 fills one content octet, 300000 three (04 93 e0).
  for (const auto& [name, request, id] :
       {std::tuple{"plain", plain, uint64_t{1}}, std::tuple{"every field and a control", full, uint64_t{300000}}}) {
    SCOPED_TRACE(name);
    // The direct encoder takes the filter already parsed, while the tree encoder parses
    // request.Filter itself. Both must start from the same string.
    auto filter = ParseFilter(request.Filter);
    ASSERT_TRUE(filter);
    EXPECT_EQ(ToHex(encodeSearchMessage(id, request, *filter)), ToHex(searchMessage(id, request)->Bytes()));
  }
  const std::pair<std::string, std::string> binds[] = {
      {"cn=admin", "secret"}, {"", ""}, {std::string(200, 'u'), std::string("\x00\xff", 2)}};
  for (const auto& [user, password] : binds) {
    // The sizes 8, 0 and 200 tell the three cases apart without printing the long name.
    SCOPED_TRACE(user.size());
    // ID 128 has its top bit set, so the INTEGER needs a leading zero octet: 02 02 00 80.
    EXPECT_EQ(ToHex(encodeBindMessage(128, user, password)),
              ToHex(withEnvelope(128, encodeBindRequest(user, password))->Bytes()));
  }
}

// The closing parenthesis is missing. The error comes back as the result's error value, with the
// code for filters.
TEST(Requests, SearchWithABadFilterIsNotEncoded) {
  SearchRequest r;
  r.Filter = "(uid=alice";
  auto op = encodeSearchRequest(r);
  ASSERT_FALSE(op);
  EXPECT_EQ(op.error().ResultCode(), ResultFilterCompile);
}

// The octets of an operation, which the views below point into.
struct readOp {
  // The element is read from the member, not from a temporary, so its views stay valid as long as
  // this object. If reading fails the test is marked failed and element keeps its default value.
  explicit readOp(std::string_view hex) : octets(FromHex(hex)) {
    auto read = ber::ReadElement(octets);
    EXPECT_TRUE(read);
    if (read) element = *read;
  }
  // A copy's view would point into the original's octets.
  readOp(const readOp&) = delete;
  // Declaring the copy operations also suppresses the implicit moves, so a readOp stays where it
  // was constructed.
  readOp& operator=(const readOp&) = delete;
  std::string octets;
  ber::Element element;
};

TEST(Responses, SearchResultEntry) {
  // 64 { "uid=a,dc=x", { {"mail", {"one","two"}}, {"cn", {}} } }
  readOp op(
      "642a040a7569643d612c64633d78301c301204046d61696c310a04036f6e65040374776f"
      "30060402636e3100");
  auto entry = decodeSearchResultEntry(op.element);
  ASSERT_TRUE(entry) << entry.error().Text();
  EXPECT_EQ((*entry)->DN, "uid=a,dc=x");
  ASSERT_EQ((*entry)->Attributes.size(), 2u);
  EXPECT_EQ((*entry)->Attributes[0]->Name, "mail");
  EXPECT_EQ((*entry)->Attributes[0]->Values, (std::vector<std::string>{"one", "two"}));
  // An attribute with an empty value set is kept, with its name and no values.
  EXPECT_EQ((*entry)->Attributes[1]->Name, "cn");
  EXPECT_TRUE((*entry)->Attributes[1]->Values.empty());
}

// Each input is a complete BER element whose lengths add up, so readOp accepts it and the error
// has to come from the decoder that checks the structure inside.
TEST(Responses, MalformedPartsAreCode200) {
  const struct {
    const char* name;
    const char* hex;
  } entries[] = {
      {"no attributes element", "6403040178"},
      {"DN is an integer", "64050201013000"},
      {"attribute without values", "640d0401783008300604046d61696c"},
      {"attribute name is a sequence", "640b0401783006300430003100"},
      {"value is an integer", "640f040178300a30080401613103020101"},
  };
  for (const auto& c : entries) {
    SCOPED_TRACE(c.name);
    readOp op(c.hex);
    auto entry = decodeSearchResultEntry(op.element);
    ASSERT_FALSE(entry);
    EXPECT_EQ(entry.error().ResultCode(), ResultNetwork);
  }
  // A reference whose length is zero: there is no first URI to return.
  readOp noURI("7300");
  auto referral = decodeSearchResultReference(noURI.element);
  ASSERT_FALSE(referral);
  EXPECT_EQ(referral.error().ResultCode(), ResultNetwork);
}

TEST(Responses, SearchResultReferenceKeepsTheFirstURI) {
  // Two URIs, l:a and l:b; the second is dropped.
  readOp op("730a0403 6c3a61 0403 6c3a62");
  auto referral = decodeSearchResultReference(op.element);
  ASSERT_TRUE(referral);
  EXPECT_EQ(*referral, "l:a");
}

}  // namespace
