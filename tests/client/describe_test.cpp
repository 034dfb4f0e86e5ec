// Labelling of received messages for printing, and the paging value's expansion.
#include <gtest/gtest.h>


#include "ber/read.h"
#include "ldap/client/detail/describe.h"
#include "ldap/client/detail/requests.h"
#include "ldap/control/control.h"
#include "tests/client/fake_server.h"

namespace {

using namespace clienttest;

// Labels of the tree the test labels last.
ber::Labels labels;

std::string labelOf(const ber::Packet& p) {
  auto it = labels.find(&p);
  return it == labels.end() ? std::string() : it->second;
}

ber::PacketPtr received(const std::string& octets) {
  labels.clear();
  auto decoded = ber::DecodePacket(octets);
  EXPECT_TRUE(decoded);
  return decoded ? *decoded : nullptr;
}

TEST(Describe, ResultAndEntryLabels) {
  auto done = received(result(1, ldap::ApplicationSearchResultDone, 49));
  ASSERT_TRUE(ldap::addLDAPDescriptions(*done, labels));
  EXPECT_EQ(labelOf(*done), "LDAP Response");
  EXPECT_EQ(labelOf(*done->Children[0]), "Message ID");
  EXPECT_EQ(labelOf(*done->Children[1]), "Search Result Done");
  const auto& op = done->Children[1]->Children;
  EXPECT_EQ(labelOf(*op[0]), "Result Code (Invalid Credentials)");
  EXPECT_EQ(labelOf(*op[1]), "Matched DN");
  EXPECT_EQ(labelOf(*op[2]), "Error Message");

  auto found = received(entry(2, "uid=a,dc=x", {{"mail", std::vector<std::string>{"one"}}}));
  ASSERT_TRUE(ldap::addLDAPDescriptions(*found, labels));
  const auto& e = *found->Children[1];
  EXPECT_EQ(labelOf(*e.Children[0]), "Object Name");
  EXPECT_EQ(labelOf(*e.Children[1]), "Attributes");
  const auto& attribute = *e.Children[1]->Children[0];
  EXPECT_EQ(labelOf(attribute), "Attribute");
  EXPECT_EQ(labelOf(*attribute.Children[0]), "Attribute Name");
  EXPECT_EQ(labelOf(*attribute.Children[1]), "Attribute Values");
  EXPECT_EQ(labelOf(*attribute.Children[1]->Children[0]), "Attribute Value");
}

TEST(Describe, ControlLabels) {
  std::vector<ldap::ControlPtr> controls{std::make_shared<ldap::ControlString>("1.2.3", true, "x"),
                                         std::make_shared<ldap::ControlString>("1.2.4", false, "y")};
  auto done = received(result(1, ldap::ApplicationSearchResultDone, 0, "", ldap::encodeControls(controls)));
  ASSERT_TRUE(ldap::addLDAPDescriptions(*done, labels));
  const auto& list = *done->Children[2];
  EXPECT_EQ(labelOf(list), "Controls");
  const auto& critical = *list.Children[0];
  EXPECT_EQ(labelOf(critical), "Control");
  EXPECT_EQ(labelOf(*critical.Children[0]), "Control Type ()");  // not in ControlTypeMap
  EXPECT_EQ(labelOf(*critical.Children[1]), "Criticality");
  EXPECT_EQ(labelOf(*critical.Children[2]), "Control Value");
  EXPECT_EQ(labelOf(*list.Children[1]->Children[1]), "Control Value");
}

TEST(Describe, PagingValueIsExpandedOnceAndKeepsItsEncoding) {
  std::vector<ldap::ControlPtr> controls{std::make_shared<ldap::ControlPaging>(500, ber::Octets{0, 'c'})};
  std::string octets = result(1, ldap::ApplicationSearchResultDone, 0, "", ldap::encodeControls(controls));
  auto done = received(octets);
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    ASSERT_TRUE(ldap::addLDAPDescriptions(*done, labels));
    EXPECT_EQ(done->Bytes(), octets);
    const auto& control = *done->Children[2]->Children[0];
    EXPECT_EQ(labelOf(*control.Children[0]), "Control Type (Paging)");
    const auto& value = *control.Children[1];
    EXPECT_EQ(labelOf(value), "Control Value (Paging)");
    ASSERT_EQ(value.Children.size(), 1u);
    const auto& inner = *value.Children[0];
    EXPECT_EQ(labelOf(inner), "Real Search Control Value");
    EXPECT_EQ(labelOf(*inner.Children.at(0)), "Paging Size");
    EXPECT_EQ(labelOf(*inner.Children.at(1)), "Cookie");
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

// A request is labelled only for printing: its envelope, its operation's fields,
// the filter element by element, and its controls.
TEST(Describe, RequestLabels) {
  ldap::SearchRequest request = everything();
  request.Filter = "(&(cn=a*b)(uid=*)(cn=J\\2an))";
  auto op = ldap::encodeSearchRequest(request);
  ASSERT_TRUE(op);
  auto message = ldap::newRequestEnvelope(3);
  message->AppendChild(*op);
  std::vector<ldap::ControlPtr> controls{std::make_shared<ldap::ControlString>("1.2.3", true, "x"),
                                         std::make_shared<ldap::ControlPaging>(5, ber::Octets{'k'})};
  message->AppendChild(ldap::encodeControls(controls));
  const std::string octets = message->Bytes();
  labels.clear();
  ASSERT_TRUE(ldap::addRequestDescriptions(*message, labels));
  EXPECT_EQ(message->Bytes(), octets);
  EXPECT_EQ(labelOf(*message), "LDAP Request");
  EXPECT_EQ(labelOf(*message->Children[0]), "Message ID");
  const ber::Packet& search = *message->Children[1];
  EXPECT_EQ(labelOf(search), "Search Request");
  EXPECT_EQ(labelOf(*search.Children[0]), "Base DN");
  EXPECT_EQ(labelOf(*search.Children[5]), "Types Only");

  const ber::Packet& root = *search.Children[6];
  EXPECT_EQ(labelOf(root), "And");
  const ber::Packet& substrings = *root.Children[0];
  EXPECT_EQ(labelOf(substrings), "Substrings");
  EXPECT_EQ(labelOf(*substrings.Children[0]), "Attribute");
  EXPECT_EQ(labelOf(*substrings.Children[1]), "Substrings");
  EXPECT_EQ(labelOf(*substrings.Children[1]->Children[0]), "Initial Substring");
  EXPECT_EQ(labelOf(*substrings.Children[1]->Children[1]), "Final Substring");
  EXPECT_EQ(labelOf(*root.Children[1]), "Present");
  const ber::Packet& equality = *root.Children[2];
  EXPECT_EQ(labelOf(equality), "Equality Match");
  EXPECT_EQ(labelOf(*equality.Children[0]), "Attribute");
  EXPECT_EQ(labelOf(*equality.Children[1]), "Condition");

  const ber::Packet& list = *message->Children[2];
  EXPECT_EQ(labelOf(list), "Controls");
  const ber::Packet& critical = *list.Children[0];
  EXPECT_EQ(labelOf(critical), "Control");
  EXPECT_EQ(labelOf(*critical.Children[0]), "Control Type ()");
  EXPECT_EQ(labelOf(*critical.Children[1]), "Criticality");
  EXPECT_EQ(labelOf(*critical.Children[2]), "Control Value");
  const ber::Packet& paging = *list.Children[1];
  EXPECT_EQ(labelOf(*paging.Children[0]), "Control Type (Paging)");
  const ber::Packet& value = *paging.Children[1];
  EXPECT_EQ(labelOf(value), "Control Value (Paging)");
  EXPECT_EQ(labelOf(*value.Children.at(0)->Children.at(0)), "Paging Size");
  EXPECT_EQ(labelOf(*value.Children.at(0)->Children.at(1)), "Cookie");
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
    auto described = ldap::addLDAPDescriptions(*packet, labels);
    ASSERT_FALSE(described);
    EXPECT_EQ(described.error().ResultCode(), ldap::ResultDescribePacket);
    EXPECT_EQ(described.error().ErrText(), "ldap: cannot process packet to add descriptions");
    EXPECT_EQ(labelOf(*packet), "LDAP Response");  // labels already written stay
  }
  // A paging control whose value holds no sequence.
  std::vector<ldap::ControlPtr> controls{
      std::make_shared<ldap::ControlString>(std::string(ldap::ControlTypePaging), false, "junk")};
  auto done = received(result(1, ldap::ApplicationSearchResultDone, 0, "", ldap::encodeControls(controls)));
  auto described = ldap::addLDAPDescriptions(*done, labels);
  ASSERT_FALSE(described);
  EXPECT_EQ(described.error().ResultCode(), ldap::ResultDescribePacket);
}

}  // namespace
