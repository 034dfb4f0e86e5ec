// Golden octets of the server's replies, checked both ways: our encoding equals
// the golden octets, and the golden octets decode to the fields we meant.
#include <gtest/gtest.h>

#include "ber/read.h"
#include "ldap/ldap.h"
#include "ldap/server/detail/extended.h"
#include "ldap/server/detail/result_encode.h"
#include "ldap/server/detail/search_encode.h"
#include "tests/support/hex.h"
#include "tests/server/server_test_util.h"

namespace ldap {
namespace {

using testhex::FromHex;
using testhex::ToHex;

// What a result message means, in plain numbers and strings. The test tables write tags and codes
// out as numbers, so a wrong constant in the library cannot hide behind itself.
struct ResultFields {
  uint64_t id;
  uint8_t tag;
  uint64_t code;
  std::string message;
  std::string value;  // an extended response's [11] value; "-" for none
};

// Takes the message apart by position: the ID and the operation, and in the operation the code,
// the matched DN, the message and perhaps a value. The matched DN is checked here to be empty in
// every case and is not returned.
ResultFields decodeResult(const std::string& octets) {
  auto p = ber::DecodePacket(octets);
  EXPECT_TRUE(p);
  const auto& op = *(*p)->Children.at(1);
  EXPECT_EQ(op.ClassType, ber::ClassApplication);
  EXPECT_EQ(*ber::AsString(*op.Children.at(1)), "");
  std::string value = "-";
  // A fourth child is the value of an extended response. A value that is present but empty comes
  // back as "", which keeps it apart from "-" for none.
  if (op.Children.size() == 4) {
    EXPECT_EQ(op.Children[3]->ClassType, ber::ClassContext);
    EXPECT_EQ(op.Children[3]->Tag, 11);
    value = op.Children[3]->Data;
  } else {
    EXPECT_EQ(op.Children.size(), 3u);
  }
  return {*ber::AsUint(*(*p)->Children.at(0)), op.Tag, *ber::AsUint(*op.Children.at(0)),
          *ber::AsString(*op.Children.at(2)), value};
}

ber::PacketPtr extendedRequest(std::string_view name) {
  using namespace servertest;
  return App(ApplicationExtendedRequest, {Context(0, name)});
}

// The handler reads octets, not a packet tree, so the request is encoded first. The octets are a
// named local so that they outlive the call that looks at them.
std::string extendedReply(const ber::PacketPtr& request, uint64_t messageID, const std::string& boundDN) {
  const servertest::TreeOctets octets(*request);
  return handleExtendedRequest(octets.View(), messageID, boundDN).Reply;
}

TEST(ServerEncoding, ResultMessagesMatchGoldenOctets) {
  struct Case {
    const char* name;
    std::string encoded;
    const char* golden;
    ResultFields fields;
  };
  // The first case reads: 30 0C a sequence of 12 octets, 02 01 05 message ID 5, 61 07 application
  // tag 1 with 7 octets, 0A 01 31 the code 49, and 04 00 twice for the empty DN and message. ID
  // 128 takes two octets, 00 80, because 80 alone would be negative. In the Who am I? replies 8B
  // is context tag 11; for an anonymous client it is there with length 0.
  const Case cases[] = {
      {"bind response 5/49",
       encodeResult(5, ApplicationBindResponse, 49, "", ""),
       "30 0C 02 01 05 61 07 0A 01 31 04 00 04 00",
       {5, 1, 49, "", "-"}},
      {"search done 5/0",
       encodeResult(5, ApplicationSearchResultDone, 0, "", ""),
       "30 0C 02 01 05 65 07 0A 01 00 04 00 04 00",
       {5, 5, 0, "", "-"}},
      {"search done 128/4",
       encodeResult(128, ApplicationSearchResultDone, 4, "", ""),
       "30 0D 02 02 00 80 65 07 0A 01 04 04 00 04 00",
       {128, 5, 4, "", "-"}},
      {"compare true",
       encodeResult(4, ApplicationCompareResponse, 6, "", ""),
       "30 0C 02 01 04 6F 07 0A 01 06 04 00 04 00",
       {4, 15, 6, "", "-"}},
      {"compare false",
       encodeResult(4, ApplicationCompareResponse, 5, "", ""),
       "30 0C 02 01 04 6F 07 0A 01 05 04 00 04 00",
       {4, 15, 5, "", "-"}},
      {"modify unwilling",
       encodeResult(3, ApplicationModifyResponse, 53, "", ""),
       "30 0C 02 01 03 67 07 0A 01 35 04 00 04 00",
       {3, 7, 53, "", "-"}},
      {"unsupported extended request",
       extendedReply(extendedRequest("1.2.3"), 3, "cn=a"),
       "30 28 02 01 03 78 23 0A 01 02 04 00 04 1C"
       " 55 6E 73 75 70 70 6F 72 74 65 64 20 65 78 74 65 6E 64 65 64 20 72 65 71 75 65 73 74",
       {3, 24, 2, "Unsupported extended request", "-"}},
      {"password modify",
       extendedReply(extendedRequest(OIDPasswordModify), 3, "cn=a"),
       "30 54 02 01 03 78 4F 0A 01 35 04 00 04 48 50 61 73 73 77 6F 72 64 20 4D 6F 64 69 66 79 20 69 73 20 6E 6F"
       " 74 20 73 75 70 70 6F 72 74 65 64 3A 20 70 61 73 73 77 6F 72 64 73 20 61 72 65 20 73 65 74 20 69 6E 20"
       " 74 68 65 20 63 6F 6E 66 69 67 75 72 61 74 69 6F 6E",
       {3, 24, 53, "Password Modify is not supported: passwords are set in the configuration", "-"}},
      {"who am I, bound",
       extendedReply(extendedRequest(OIDWhoAmI), 2, "uid=a"),
       "30 16 02 01 02 78 11 0A 01 00 04 00 04 00 8B 08 64 6E 3A 75 69 64 3D 61",
       {2, 24, 0, "", "dn:uid=a"}},
      {"who am I, anonymous",
       extendedReply(extendedRequest(OIDWhoAmI), 2, ""),
       "30 0E 02 01 02 78 09 0A 01 00 04 00 04 00 8B 00",
       {2, 24, 0, "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ToHex(c.encoded), c.golden);
    // The golden octets are decoded, not our own output, so a slip in the table shows up even if
    // the encoder made the same one.
    ResultFields got = decodeResult(FromHex(c.golden));
    EXPECT_EQ(got.id, c.fields.id);
    EXPECT_EQ(got.tag, c.fields.tag);
    EXPECT_EQ(got.code, c.fields.code);
    EXPECT_EQ(got.message, c.fields.message);
    EXPECT_EQ(got.value, c.fields.value);
  }
}

TEST(ServerEncoding, SearchResultEntryMatchesGoldenOctets) {
  // The attribute without values must still be written, with an empty set (31 00) after its name.
  auto entry = servertest::MakeEntry("uid=a,dc=x", {{"cn", {"a"}}, {"mail", {}}});
  const char* golden =
      "30 28 02 01 02 64 23 04 0A 75 69 64 3D 61 2C 64 63 3D 78 30 15"
      " 30 09 04 02 63 6E 31 03 04 01 61"
      " 30 08 04 04 6D 61 69 6C 31 00";
  EXPECT_EQ(ToHex(encodeSearchResponse(2, *entry)), golden);

  auto p = ber::DecodePacket(FromHex(golden));
  ASSERT_TRUE(p);
  const auto& op = *(*p)->Children.at(1);
  EXPECT_EQ(op.Tag, ApplicationSearchResultEntry);
  EXPECT_EQ(*ber::AsString(*op.Children.at(0)), "uid=a,dc=x");
  const auto& attrs = op.Children.at(1)->Children;
  ASSERT_EQ(attrs.size(), 2u);
  EXPECT_EQ(*ber::AsString(*attrs[0]->Children.at(0)), "cn");
  EXPECT_EQ(*ber::AsString(*attrs[0]->Children.at(1)->Children.at(0)), "a");
  EXPECT_EQ(attrs[1]->Children.at(1)->Tag, ber::TagSet);
  EXPECT_TRUE(attrs[1]->Children.at(1)->Children.empty());

  // Only the chosen attributes, in the order given.
  const EntryAttribute* chosen[] = {entry->Attributes[1].get(), entry->Attributes[0].get()};
  // The chosen attributes are given in the reverse of the entry's order, so an encoder that went
  // by the entry would put cn first. The array holds plain pointers into the entry, which must
  // outlive the call.
  auto selected = ber::DecodePacket(encodeSearchResponse(2, entry->DN, chosen));
  ASSERT_TRUE(selected);
  const auto& selectedAttrs = (*selected)->Children.at(1)->Children.at(1)->Children;
  ASSERT_EQ(selectedAttrs.size(), 2u);
  EXPECT_EQ(*ber::AsString(*selectedAttrs[0]->Children.at(0)), "mail");
}

// The direct encoder must give exactly what the element constructors give, also
// for long-form lengths and integers that need a sign octet.
ber::PacketPtr entryTree(uint64_t id, const Entry& e) {
  using namespace servertest;
  // Builds the same message from one packet per element. It is slower but simple, and it serves as
  // the reference for the direct encoder.
  std::vector<ber::PacketPtr> attrs;
  for (const auto& a : e.Attributes) {
    std::vector<ber::PacketPtr> values;
    for (const auto& v : a->Values) values.push_back(Str(v));
    // The values go into a SET, not a sequence, and an attribute without values gives an empty
    // one.
    attrs.push_back(Seq({Str(a->Name), Seq(values, ber::ClassUniversal, ber::TagSet)}));
  }
  return Seq({Int(id), App(ApplicationSearchResultEntry, {Str(e.DN), Seq(attrs)})});
}

TEST(ServerEncoding, SearchResultEntryEqualsTheElementTreeForAllLengthForms) {
  // The sizes sit on both sides of each change in the length octets: up to 127 the length fits in
  // one octet, 128 to 255 needs 81 and one more, 256 needs 82 and two, and 70000 needs 83 and
  // three.
  for (size_t size : {0u, 1u, 100u, 127u, 128u, 255u, 256u, 70000u}) {
    // IDs 128, 65535, 2^63 and the largest value have their top bit set and need a leading zero
    // octet. The largest therefore takes nine content octets.
    for (uint64_t id : {uint64_t{0}, uint64_t{127}, uint64_t{128}, uint64_t{65535},
                        uint64_t{1} << 63, ~uint64_t{0}}) {
      SCOPED_TRACE("value size " + std::to_string(size) + ", id " + std::to_string(id));
      // The remainders vary the DN and the attribute name along with the value. Size 256 gives a
      // DN of 256 octets and a name of 56, while size 0 leaves both empty.
      auto e = servertest::MakeEntry(
          std::string(size % 300, 'd'),
          {{"sshPublicKey", {std::string(size, 'k'), "x"}}, {std::string(size % 200, 'n'), {}}});
      EXPECT_EQ(encodeSearchResponse(id, *e), entryTree(id, *e)->Bytes());
    }
  }
}

}  // namespace
}  // namespace ldap
