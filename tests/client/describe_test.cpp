// Labelling of received messages for printing, and the paging value's expansion.
#include <gtest/gtest.h>


#include "ber/read.h"
#include "ldap/client/detail/describe.h"
#include "ldap/control/control.h"
#include "tests/client/fake_server.h"

namespace {

using namespace clienttest;

ber::PacketPtr received(const std::string& octets) {
  auto decoded = ber::DecodePacket(octets);
  EXPECT_TRUE(decoded);
  return decoded ? *decoded : nullptr;
}

TEST(Describe, ResultAndEntryLabels) {
  auto done = received(result(1, ldap::ApplicationSearchResultDone, 49));
  ASSERT_TRUE(ldap::addLDAPDescriptions(*done));
  EXPECT_EQ(done->Description, "LDAP Response");
  EXPECT_EQ(done->Children[0]->Description, "Message ID");
  EXPECT_EQ(done->Children[1]->Description, "Search Result Done");
  const auto& op = done->Children[1]->Children;
  EXPECT_EQ(op[0]->Description, "Result Code (Invalid Credentials)");
  EXPECT_EQ(op[1]->Description, "Matched DN");
  EXPECT_EQ(op[2]->Description, "Error Message");

  auto found = received(entry(2, "uid=a,dc=x", {{"mail", std::vector<std::string>{"one"}}}));
  ASSERT_TRUE(ldap::addLDAPDescriptions(*found));
  const auto& e = *found->Children[1];
  EXPECT_EQ(e.Children[0]->Description, "Object Name");
  EXPECT_EQ(e.Children[1]->Description, "Attributes");
  const auto& attribute = *e.Children[1]->Children[0];
  EXPECT_EQ(attribute.Description, "Attribute");
  EXPECT_EQ(attribute.Children[0]->Description, "Attribute Name");
  EXPECT_EQ(attribute.Children[1]->Description, "Attribute Values");
  EXPECT_EQ(attribute.Children[1]->Children[0]->Description, "Attribute Value");
}

TEST(Describe, ControlLabels) {
  std::vector<ldap::ControlPtr> controls{std::make_shared<ldap::ControlString>("1.2.3", true, "x"),
                                         std::make_shared<ldap::ControlString>("1.2.4", false, "y")};
  auto done = received(result(1, ldap::ApplicationSearchResultDone, 0, "", ldap::encodeControls(controls)));
  ASSERT_TRUE(ldap::addLDAPDescriptions(*done));
  const auto& list = *done->Children[2];
  EXPECT_EQ(list.Description, "Controls");
  const auto& critical = *list.Children[0];
  EXPECT_EQ(critical.Description, "Control");
  EXPECT_EQ(critical.Children[0]->Description, "Control Type ()");  // not in ControlTypeMap
  EXPECT_EQ(critical.Children[1]->Description, "Criticality");
  EXPECT_EQ(critical.Children[2]->Description, "Control Value");
  EXPECT_EQ(list.Children[1]->Children[1]->Description, "Control Value");
}

TEST(Describe, PagingValueIsExpandedOnceAndKeepsItsEncoding) {
  std::vector<ldap::ControlPtr> controls{std::make_shared<ldap::ControlPaging>(500, ber::Octets{0, 'c'})};
  std::string octets = result(1, ldap::ApplicationSearchResultDone, 0, "", ldap::encodeControls(controls));
  auto done = received(octets);
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    ASSERT_TRUE(ldap::addLDAPDescriptions(*done));
    EXPECT_EQ(done->Bytes(), octets);
    const auto& control = *done->Children[2]->Children[0];
    EXPECT_EQ(control.Children[0]->Description, "Control Type (Paging)");
    const auto& value = *control.Children[1];
    EXPECT_EQ(value.Description, "Control Value (Paging)");
    ASSERT_EQ(value.Children.size(), 1u);
    const auto& inner = *value.Children[0];
    EXPECT_EQ(inner.Description, "Real Search Control Value");
    EXPECT_EQ(inner.Children.at(0)->Description, "Paging Size");
    EXPECT_EQ(inner.Children.at(1)->Description, "Cookie");
    EXPECT_EQ(std::get<ber::Octets>(inner.Children.at(1)->Value), (ber::Octets{0, 'c'}));
  }
  const std::string control = done->Children[2]->Children[0]->Bytes();
  auto element = ber::ReadElement(control);
  ASSERT_TRUE(element);
  auto decoded = ldap::DecodeControl(*element);
  ASSERT_TRUE(decoded);
  auto* paging = dynamic_cast<ldap::ControlPaging*>(decoded->get());
  ASSERT_NE(paging, nullptr);
  EXPECT_EQ(paging->PagingSize, 500u);
  EXPECT_EQ(paging->Cookie, (ber::Octets{0, 'c'}));
}

TEST(Describe, MissingPartsAreCode203) {
  const char* cases[] = {
      "30 03 02 01 01",                    // no operation
      "30 05 02 01 01 61 00",              // bind response without its three parts
      "30 0c 02 01 01 64 07 04 01 78 30 02 30 00",  // entry attribute without name and values
  };
  for (const char* hex : cases) {
    SCOPED_TRACE(hex);
    auto packet = received(testhex::FromHex(hex));
    ASSERT_TRUE(packet);
    auto described = ldap::addLDAPDescriptions(*packet);
    ASSERT_FALSE(described);
    EXPECT_EQ(described.error().ResultCode(), ldap::ResultDescribePacket);
    EXPECT_EQ(described.error().ErrText(), "ldap: cannot process packet to add descriptions");
    EXPECT_EQ(packet->Description, "LDAP Response");  // labels already written stay
  }
  // A paging control whose value holds no sequence.
  std::vector<ldap::ControlPtr> controls{
      std::make_shared<ldap::ControlString>(std::string(ldap::ControlTypePaging), false, "junk")};
  auto done = received(result(1, ldap::ApplicationSearchResultDone, 0, "", ldap::encodeControls(controls)));
  auto described = ldap::addLDAPDescriptions(*done);
  ASSERT_FALSE(described);
  EXPECT_EQ(described.error().ResultCode(), ldap::ResultDescribePacket);
}

}  // namespace
