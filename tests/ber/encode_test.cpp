// Constructors and Bytes against golden octets.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "ber/packet.h"
#include "tests/support/hex.h"

namespace {

using namespace ber;
using testhex::FromHex;
using testhex::ToHex;

// Builds packets with the constructors and compares what Bytes and AppendBytes give with octets
// written out by hand. The table drives most of it: a case holds a function that builds its
// packet, so construction happens inside the loop under the case's trace. The later tests cover
// what golden octets cannot show: which value a packet keeps, that a parent's encoding is fixed at
// the moment a child is appended, that packets may be freed on a different thread from their
// maker's, and how bare integers and strings convert.
struct EncodeCase {
  const char* name;
  std::function<PacketPtr()> build;
  std::string want;  // complete encoding
};

TEST(Encode, GoldenOctets) {
  // The sizes sit on the edges of the length forms. 127 is the last length that fits one octet
  // (7F), 128 needs 81 80, 256 needs two length octets (82 01 00) and 65536 needs three (83 01 00
  // 00). The lambdas below capture these strings by reference, so they must be declared before the
  // table and outlive it.
  const std::string a127(127, 'a'), a128(128, 'a'), a256(256, 'a'), a65536(65536, 'a');
  const EncodeCase cases[] = {
      {"integer 0", [] { return NewInteger(ClassUniversal, TypePrimitive, TagInteger, 0) ; }, FromHex("02 01 00")},
      {"integer 127", [] { return NewInteger(ClassUniversal, TypePrimitive, TagInteger, 127); }, FromHex("02 01 7F")},
      {"integer 128", [] { return NewInteger(ClassUniversal, TypePrimitive, TagInteger, 128); }, FromHex("02 02 00 80")},
      {"integer 255", [] { return NewInteger(ClassUniversal, TypePrimitive, TagInteger, 255); }, FromHex("02 02 00 FF")},
      {"integer 256", [] { return NewInteger(ClassUniversal, TypePrimitive, TagInteger, 256); }, FromHex("02 02 01 00")},
      {"integer 2^63", [] { return NewInteger(ClassUniversal, TypePrimitive, TagInteger, uint64_t{1} << 63); },
       FromHex("02 09 00 80 00 00 00 00 00 00 00")},
      {"integer max", [] { return NewInteger(ClassUniversal, TypePrimitive, TagInteger, UINT64_MAX); },
       FromHex("02 09 00 FF FF FF FF FF FF FF FF")},
      {"enumerated 49", [] { return NewInteger(ClassUniversal, TypePrimitive, TagEnumerated, 49); }, FromHex("0A 01 31")},
      {"boolean true", [] { return NewBoolean(ClassUniversal, TypePrimitive, TagBoolean, true); }, FromHex("01 01 01")},
      {"boolean false", [] { return NewBoolean(ClassUniversal, TypePrimitive, TagBoolean, false); }, FromHex("01 01 00")},
      {"octet string", [] { return NewString(ClassUniversal, TypePrimitive, TagOctetString, "abc"); },
       FromHex("04 03 61 62 63")},
      {"context string", [] { return NewString(ClassContext, TypePrimitive, 0, "pw"); }, FromHex("80 02 70 77")},
      {"empty string", [] { return NewString(ClassUniversal, TypePrimitive, TagOctetString, ""); }, FromHex("04 00")},
      {"Encode octet string", [] { return Encode(ClassUniversal, TypePrimitive, TagOctetString, std::string("ab")); },
       FromHex("04 02 61 62")},
      // Only a universal octet string takes its content from the value.
      {"Encode context string", [] { return Encode(ClassContext, TypePrimitive, TagOctetString, std::string("ab")); },
       FromHex("84 00")},
      {"Encode integer value", [] { return Encode(ClassUniversal, TypePrimitive, TagInteger, uint64_t{5}); },
       FromHex("02 00")},
      {"empty sequence", [] { return Encode(ClassUniversal, TypeConstructed, TagSequence, {}); }, FromHex("30 00")},
      {"unbind request", [] { return Encode(ClassApplication, TypePrimitive, 2, {}); }, FromHex("42 00")},
      {"length 127", [&] { return NewString(ClassUniversal, TypePrimitive, TagOctetString, a127); },
       FromHex("04 7F") + a127},
      {"length 128", [&] { return NewString(ClassUniversal, TypePrimitive, TagOctetString, a128); },
       FromHex("04 81 80") + a128},
      {"length 256", [&] { return NewString(ClassUniversal, TypePrimitive, TagOctetString, a256); },
       FromHex("04 82 01 00") + a256},
      {"length 65536", [&] { return NewString(ClassUniversal, TypePrimitive, TagOctetString, a65536); },
       FromHex("04 83 01 00 00") + a65536},
      {"bind request", [] {
         // AppendChild writes the child's encoding into the parent at once, so the bind is filled
         // before it joins the message. The lengths follow from the inside out: 3 + 6 + 4 = 13
         // (0D) octets in the bind, then 3 + 2 + 13 = 18 (12) in the message.
         auto message = Encode(ClassUniversal, TypeConstructed, TagSequence, {});
         message->AppendChild(NewInteger(ClassUniversal, TypePrimitive, TagInteger, 1));
         auto bind = Encode(ClassApplication, TypeConstructed, 0, {});
         bind->AppendChild(NewInteger(ClassUniversal, TypePrimitive, TagInteger, 3));
         bind->AppendChild(NewString(ClassUniversal, TypePrimitive, TagOctetString, "cn=a"));
         bind->AppendChild(NewString(ClassContext, TypePrimitive, 0, "pw"));
         message->AppendChild(bind);
         return message;
       },
       FromHex("30 12 02 01 01 60 0D 02 01 03 04 04 63 6E 3D 61 80 02 70 77")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PacketPtr p = c.build();
    EXPECT_EQ(ToHex(p->Bytes()), ToHex(c.want));
    EXPECT_EQ(p->DataLength(), p->Data.size());
    // The target starts non-empty to show that AppendBytes adds after what is there and does not
    // overwrite it.
    std::string appended = "prefix";
    p->AppendBytes(appended);
    EXPECT_EQ(appended, "prefix" + c.want);
  }
}

TEST(Encode, ConstructorsKeepValue) {
  auto i = NewInteger(ClassUniversal, TypePrimitive, TagInteger, 7);
  // Variant equality compares the held alternative as well as the number, so the value has to be
  // kept as uint64_t.
  EXPECT_EQ(i->Value, Value(uint64_t{7}));
  EXPECT_TRUE(i->ByteValue().empty());  // only decoding sets it
  auto s = NewString(ClassContext, TypePrimitive, 0, "x");
  EXPECT_EQ(s->Value, Value(std::string("x")));
  auto b = NewBoolean(ClassUniversal, TypePrimitive, TagBoolean, true);
  EXPECT_EQ(b->Value, Value(true));
  EXPECT_TRUE(Encode(ClassUniversal, TypeConstructed, TagSequence, {})->Children.empty());
}

// A parent holds its child twice, as encoded octets and as a pointer, and only the pointer follows
// later changes. A tree therefore has to be built from the leaves up.
TEST(Encode, ChildChangedAfterAppendDoesNotChangeParent) {
  auto parent = Encode(ClassUniversal, TypeConstructed, TagSequence, {});
  auto child = Encode(ClassUniversal, TypeConstructed, TagSequence, {});
  parent->AppendChild(child);
  child->AppendChild(NewInteger(ClassUniversal, TypePrimitive, TagInteger, 5));
  // The inner 30 00 is the child as it was when appended, while it was still empty; the INTEGER
  // added afterwards shows only in the child's own encoding.
  EXPECT_EQ(ToHex(parent->Bytes()), "30 02 30 00");
  ASSERT_EQ(parent->Children.size(), 1u);
  EXPECT_EQ(parent->Children[0], child);  // referenced, not copied
  EXPECT_EQ(ToHex(child->Bytes()), "30 03 02 01 05");
}

// Packets are made on one thread and dropped on another (coroutines move between
// the pool's threads); the node free lists must cope, also when a thread ends.
TEST(Encode, TreesCrossThreads) {
  // Two threads and the test itself use this vector without a lock. That works because each join
  // comes before the next access.
  std::vector<PacketPtr> made;
  std::thread maker([&] {
    for (int i = 0; i < 5000; ++i) made.push_back(NewString(ClassUniversal, TypePrimitive, TagOctetString, "x"));
  });
  maker.join();
  std::thread dropper([&] {
    // Frees 5000 nodes on a thread that did not make them, then allocates there again, so freed
    // nodes may be reused by the new packets.
    made.clear();
    for (int i = 0; i < 100; ++i) made.push_back(NewInteger(ClassUniversal, TypePrimitive, TagInteger, i));
  });
  dropper.join();
  ASSERT_EQ(made.size(), 100u);
  // The packets must stay readable after the thread that made them has ended. The last one holds
  // 99, which is 63 in hex.
  EXPECT_EQ(ToHex(made[99]->Bytes()), "02 01 63");
  // The remaining nodes are released on the main thread, again not the one that made them.
  made.clear();
}

// EncodeInteger gives the shortest unsigned form with no sign octet, so 128 is 80 here, while
// NewInteger writes 00 80 for the same number. Zero still takes one octet.
TEST(Encode, IntegerForms) {
  const struct {
    uint64_t value;
    const char* unsignedForm;
  } cases[] = {
      {0, "00"}, {1, "01"}, {127, "7F"}, {128, "80"}, {255, "FF"}, {256, "01 00"},
      {0x123456, "12 34 56"}, {UINT64_MAX, "FF FF FF FF FF FF FF FF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(ToHex(EncodeInteger(c.value)), c.unsignedForm);
    EXPECT_EQ(DecodeInteger(FromHex(c.unsignedForm)), c.value);
  }
  const struct {
    const char* octets;
    uint64_t value;
  } reads[] = {
      {"", 0}, {"00 80", 128}, {"80", 128}, {"FF", 255}, {"00 00 01", 1},
      // Octets beyond the last eight shift out.
      {"01 00 00 00 00 00 00 00 02", 2},
  };
  // These forms are only decoded, since encoding the values would give other octets. Empty input
  // reads as 0, and in the nine-octet case the leading 01 is lost, which leaves 2.
  for (const auto& r : reads) {
    SCOPED_TRACE(r.octets);
    EXPECT_EQ(DecodeInteger(FromHex(r.octets)), r.value);
  }
  // The explicit length 3 keeps the trailing zero octet, which a C string would drop. The two
  // octets before it come through unconverted.
  EXPECT_EQ(DecodeString(FromHex("C3 A9 00")), std::string("\xC3\xA9\x00", 3));
}

}  // namespace
