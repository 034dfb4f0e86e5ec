// Entries, their print formats, the plain logger and the debug switch.
#include <gtest/gtest.h>

#include <regex>

#include "ber/packet.h"
#include "ldap/debug.h"
#include "ldap/records.h"
#include "tests/support/record_print.h"

namespace {

using namespace ldap;
using testrecords::Print;
using testrecords::PrettyPrint;

// The fixed entry behind most tests here: two attributes named mail with a cn that has no values
// between them. Duplicate name, empty value list and order all matter, since the lookup and print
// tests spell out the result of each.
EntryPtr sampleEntry() {
  auto e = std::make_shared<Entry>();
  e->DN = "uid=a,dc=x";
  e->Attributes.push_back(std::make_shared<EntryAttribute>(EntryAttribute{"mail", {"one", "two"}}));
  e->Attributes.push_back(std::make_shared<EntryAttribute>(EntryAttribute{"cn", {}}));
  e->Attributes.push_back(std::make_shared<EntryAttribute>(EntryAttribute{"mail", {"three"}}));
  return e;
}

TEST(Entry, AttributeValues) {
  // Lookups stop at the first attribute whose name matches exactly, so the second mail's "three"
  // is not returned. The single-value form gives the empty string both for a missing attribute and
  // for one without values, so a caller can't tell the two apart by it.
  const EntryPtr e = sampleEntry();
  EXPECT_EQ(e->GetAttributeValues("mail"), (std::vector<std::string>{"one", "two"}));  // first match only
  EXPECT_EQ(e->GetAttributeValue("mail"), "one");
  EXPECT_TRUE(e->GetAttributeValues("CN").empty());  // case-sensitive
  EXPECT_EQ(e->GetAttributeValue("CN"), "");
  EXPECT_EQ(e->GetAttributeValue("cn"), "");  // present without values
  EXPECT_TRUE(e->GetAttributeValues("uid").empty());
}

TEST(Entry, SharedAttributesShareChanges) {
  const EntryPtr a = sampleEntry();
  // Copying the vector copies the shared pointers, not the attributes behind them. The value
  // pushed through a therefore shows in b: the first mail goes from 2 values to 3.
  Entry b{"uid=b,dc=x", a->Attributes};
  a->Attributes[0]->Values.push_back("four");
  EXPECT_EQ(b.GetAttributeValues("mail").size(), 3u);
}

TEST(RecordPrint, Formats) {
  const EntryPtr e = sampleEntry();
  const struct {
    const char* name;
    // Held as a callable so that nothing prints until the loop below has begun capturing standard
    // output.
    std::function<void()> print;
    const char* out;
  } cases[] = {
      {"entry", [&] { Print(*e); }, "DN: uid=a,dc=x\nmail: [one two]\ncn: []\nmail: [three]\n"},
      {"entry pretty", [&] { PrettyPrint(*e, 2); }, "  DN: uid=a,dc=x\n    mail: [one two]\n    cn: []\n    mail: [three]\n"},
      {"attribute", [&] { Print(*e->Attributes[0]); }, "mail: [one two]\n"},
      {"attribute pretty", [&] { PrettyPrint(*e->Attributes[0], 3); }, "   mail: [one two]\n"},
      {"result", [&] { Print(SearchResult{{e, e}, {"ldap://r"}, {}}); },
       "DN: uid=a,dc=x\nmail: [one two]\ncn: []\nmail: [three]\n"
       "DN: uid=a,dc=x\nmail: [one two]\ncn: []\nmail: [three]\n"},
      {"result pretty", [&] { PrettyPrint(SearchResult{{e}, {}, {}}, 1); },
       " DN: uid=a,dc=x\n   mail: [one two]\n   cn: []\n   mail: [three]\n"},
      {"empty result", [&] { Print(SearchResult{}); }, ""},
  };
  // The number given to PrettyPrint is the indent of the outermost line in spaces, and an entry's
  // attributes sit 2 deeper: with 2, the DN is at 2 and mail at 4. A search result prints its
  // entries one after the other, without its referrals.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStdout();
    c.print();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
  }
}

TEST(Debugging, OnlyWhenOn) {
  auto id = ber::NewInteger(ber::ClassUniversal, ber::TypePrimitive, ber::TagInteger, 5);
  // Labels are keyed by the packet's address, so id must stay alive and in place while they are
  // used.
  const ber::Labels labels = {{id.get(), "MessageID"}};
  // A new debugging object starts switched off, which the first half relies on.
  debugging debug;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  debug.Printf("hidden {}", 1);
  debug.PrintPacket(*id, labels);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  debug.On = true;
  // Reading a capture also ends it, so both streams are captured afresh. Printf goes to standard
  // error with a time stamp, PrintPacket to standard output without one.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  debug.Printf("shown {} {}", 1, "x");
  debug.PrintPacket(*id, labels);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "MessageID: (Universal, Primative, Integer) Len=1 \"5\"\n");
  const std::string logged = testing::internal::GetCapturedStderr();
  // regex_match must match the whole text, so a second line or any extra output fails the test as
  // well.
  EXPECT_TRUE(std::regex_match(logged, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d shown 1 x\n)"))) << logged;
}

TEST(LogPlain, OneLinePerCall) {
  // LogPlain adds the missing line end, while text that already ends in one gets no second. A line
  // feed inside the text is written as the four characters \x0a, so one call can't produce two log
  // lines.
  testing::internal::CaptureStderr();
  LogPlain("first");
  Logf("second {}\n", 2);
  Logf("bind DN {}", "cn=x\n2026/01/01 12:00:00 FORGED");  // a peer's value holds no new line
  const std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::regex_match(
      logged, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d first\n\d{4}/\d\d/\d\d \d\d:\d\d:\d\d second 2\n)"
                         R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d bind DN cn=x\\x0a2026/01/01 12:00:00 FORGED\n)")))
      << logged;
}

}  // namespace
