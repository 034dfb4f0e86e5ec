#include "ldap/filter/filter.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ber/read.h"
#include "ber/writer.h"
#include "ldap/filter/search_filter.h"
#include "tests/support/hex.h"
#include "tests/support/same_tree.h"
#include "ldap/ldap.h"

namespace ldap {
namespace {

using testhex::FromHex;
// Golden strings here are written in lower-case hex.
std::string ToHex(std::string_view octets) { return testhex::ToHex(octets, testhex::HexCase::Lower); }

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Golden octets both ways: the string compiles to the octets, and the element
// decoded from the octets (as a server receives it) decompiles to the canonical
// string, which compiles back to the same octets.
TEST(Filter, CompilesAndDecompilesGoldenOctets) {
  // In the octets, a3 0a 04 02 63 6e 04 04 4a 6f 68 6e is tag a3 (equality) with 10 octets of
  // content: the name "cn" in 4 and the value "John" in 6. Within substrings, 80 marks the initial
  // part, 81 an inner one and 82 the final one. Canonical differs from the filter where several
  // spellings share one encoding, as "(cn=a**b)" and "(cn=a*b)" do.
  struct Case {
    const char* filter;
    const char* hex;
    const char* canonical;  // nullptr: same as filter
  } cases[] = {
      {"(cn=John)", "a3 0a 04 02 63 6e 04 04 4a 6f 68 6e", nullptr},
      {"(objectClass=*)", "87 0b 6f 62 6a 65 63 74 43 6c 61 73 73", nullptr},
      {"(cn=J*)", "a4 09 04 02 63 6e 30 03 80 01 4a", nullptr},
      {"(cn=*J)", "a4 09 04 02 63 6e 30 03 82 01 4a", nullptr},
      {"(cn=*J*)", "a4 09 04 02 63 6e 30 03 81 01 4a", nullptr},
      {"(cn=J*n)", "a4 0c 04 02 63 6e 30 06 80 01 4a 82 01 6e", nullptr},
      {"(cn=a*b*c*d)", "a4 12 04 02 63 6e 30 0c 80 01 61 81 01 62 81 01 63 82 01 64", nullptr},
      {"(cn=*b*c*)", "a4 0c 04 02 63 6e 30 06 81 01 62 81 01 63", nullptr},
      {"(cn=a**b)", "a4 0c 04 02 63 6e 30 06 80 01 61 82 01 62", "(cn=a*b)"},
      {"(cn=**)", "a4 08 04 02 63 6e 30 02 81 00", nullptr},
      {"(cn=***)", "a4 08 04 02 63 6e 30 02 81 00", "(cn=**)"},
      {"(cn=J\\2an)", "a3 09 04 02 63 6e 04 03 4a 2a 6e", nullptr},
      {"(cn=\\28\\29\\2A\\5c\\00)", "a3 0b 04 02 63 6e 04 05 28 29 2a 5c 00", "(cn=\\28\\29\\2a\\5c\\00)"},
      {"(cn=\\2a)", "a3 07 04 02 63 6e 04 01 2a", nullptr},
      {"(cn=\\28*\\29)", "a4 0c 04 02 63 6e 30 06 80 01 28 82 01 29", nullptr},
      {"(cn=a(b)", "a3 09 04 02 63 6e 04 03 61 28 62", "(cn=a\\28b)"},
      {"(cn=\\c3\\a9)", "a3 08 04 02 63 6e 04 02 c3 a9", "(cn=\xc3\xa9)"},
      {"(&(a=1)(b=2))", "a0 10 a3 06 04 01 61 04 01 31 a3 06 04 01 62 04 01 32", nullptr},
      {"(&)", "a0 00", nullptr},
      {"(|(a=1))", "a1 08 a3 06 04 01 61 04 01 31", nullptr},
      {"(!(a=1))", "a2 08 a3 06 04 01 61 04 01 31", nullptr},
      {"(!a=1)", "a2 08 a3 06 04 01 61 04 01 31", "(!(a=1))"},
      {"((a=1))", "a3 06 04 01 61 04 01 31", "(a=1)"},
      {"((a=1)x", "a3 06 04 01 61 04 01 31", "(a=1)"},  // the doubled "(" passes over one character
      {"(&((a=1))(!(b=*)))", "a0 0d a3 06 04 01 61 04 01 31 a2 03 87 01 62", "(&(a=1)(!(b=*)))"},
      {"(cn>=)", "a5 06 04 02 63 6e 04 00", nullptr},
      {"(cn<=5)", "a6 07 04 02 63 6e 04 01 35", nullptr},
      {"(cn~=x)", "a8 07 04 02 63 6e 04 01 78", nullptr},
      {"(uid>=a*b)", "a5 0a 04 03 75 69 64 04 03 61 2a 62", "(uid>=a\\2ab)"},
      {"( cn = x )", "a3 0b 04 04 20 63 6e 20 04 03 20 78 20", nullptr},
      {"(a>b=1)", "a3 08 04 03 61 3e 62 04 01 31", nullptr},
      {"(a>>=1)", "a5 07 04 02 61 3e 04 01 31", nullptr},
      {"(=x)", "a3 05 04 00 04 01 78", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    auto compiled = CompileFilter(c.filter);
    ASSERT_TRUE(compiled) << compiled.error().Text();
    // Bytes() is the whole encoded element, so wrong lengths show up as well as wrong contents.
    EXPECT_EQ(ToHex((*compiled)->Bytes()), c.hex);

    // Decoding starts from the golden octets and not from the compiled tree, so a mistake shared
    // by compiler and printer cannot cancel itself out.
    auto decoded = ber::DecodePacket(FromHex(c.hex));
    ASSERT_TRUE(decoded);
    auto text = DecompileFilter(**decoded);
    ASSERT_TRUE(text) << text.error().Text();
    const std::string canonical = c.canonical ? c.canonical : c.filter;
    EXPECT_EQ(*text, canonical);
    // Compiling the canonical string closes the circle: printing may change the spelling but not
    // the meaning.
    auto again = CompileFilter(canonical);
    ASSERT_TRUE(again);
    EXPECT_EQ(ToHex((*again)->Bytes()), c.hex);

    // The octets a client writes without a tree, and the server's one pass.
    auto parsed = ParseFilter(c.filter);
    ASSERT_TRUE(parsed);
    std::string octets;
    AppendFilterOctets(octets, parsed->Root());
    EXPECT_EQ(ToHex(octets), c.hex);
    // ReadElement gets the octets just written, which were compared with the golden ones above, so
    // this half tests the reading side alone.
    auto received = DecodeFilter(*ber::ReadElement(octets));
    ASSERT_TRUE(received);
    EXPECT_EQ(PrintFilter(*received), canonical);
  }
}

// Octets can be right while the tree's values are missing, and evaluation works on those values,
// so this test looks at the nodes themselves.
TEST(Filter, CompiledElementsCarryValues) {
  auto compiled = CompileFilter("(&(cn=a*b)(uid=*))");
  ASSERT_TRUE(compiled);
  const ber::Packet& root = **compiled;
  EXPECT_EQ(root.ClassType, ber::ClassContext);
  EXPECT_EQ(root.Tag, FilterAnd);
  ASSERT_EQ(root.Children.size(), 2u);
  const ber::Packet& substrings = *root.Children[0];
  EXPECT_EQ(substrings.Tag, FilterSubstrings);
  ASSERT_EQ(substrings.Children.size(), 2u);
  // AsString gives a pointer that is null when the packet holds no string, hence the check before
  // it is dereferenced.
  ASSERT_NE(ber::AsString(*substrings.Children[0]), nullptr);
  EXPECT_EQ(*ber::AsString(*substrings.Children[0]), "cn");
  // A substrings element has two children, the name and a sequence; the parts of "a*b" are the
  // sequence's children, told apart by their tags.
  const ber::Packet& sequence = *substrings.Children[1];
  ASSERT_EQ(sequence.Children.size(), 2u);
  EXPECT_EQ(sequence.Children[0]->Tag, FilterSubstringsInitial);
  EXPECT_EQ(sequence.Children[1]->Tag, FilterSubstringsFinal);
  EXPECT_EQ(root.Children[1]->Tag, FilterPresent);

  auto equality = CompileFilter("(cn=J\\2an)");
  ASSERT_TRUE(equality);
  EXPECT_EQ((*equality)->Tag, FilterEqualityMatch);
  ASSERT_EQ((*equality)->Children.size(), 2u);
  ASSERT_NE(ber::AsString(*(*equality)->Children[1]), nullptr);
  // The escape is resolved during compiling: the tree holds the asterisk itself, and since the
  // element is an equality match it is no wildcard.
  EXPECT_EQ(*ber::AsString(*(*equality)->Children[1]), "J*n");
}

// Beyond the refusal itself, the exact message is pinned. What a cut string reports depends on
// where it stops: "(cn" ends after a readable name and gives the unexpected end, while "(cn>" ends
// inside an operator and gives a compile error. A complete "(cn>)" has no condition at all and is
// a parsing error.
TEST(Filter, RejectsMalformedStrings) {
  const std::string notStart = "ldap: filter does not start with an '('";
  const std::string unexpectedEnd = "ldap: unexpected end of filter";
  const std::string parsing = "ldap: error parsing filter";
  const std::string compiling = "ldap: error compiling filter";
  struct Case {
    std::string filter;
    std::string message;
  } cases[] = {
      {"", notStart},
      {"cn=John", notStart},
      {" (cn=John)", notStart},
      {"(cn=John", unexpectedEnd},
      {"(cn", unexpectedEnd},
      {"(&(a=1)", unexpectedEnd},
      {"(&(a=1)(b=2", unexpectedEnd},
      {"((a=1)", unexpectedEnd},
      {"(!(cn=x", unexpectedEnd},  // the cut operand still names its kind
      {"(a=1)(b=2)", "ldap: finished compiling filter with extra at end: (b=2)"},
      {"(a=1))", "ldap: finished compiling filter with extra at end: )"},
      {"(cn)", parsing},
      {"(&(cn))", parsing},
      {"(cn>)", parsing},
      {"(cn=)", compiling},
      {"(cn>", compiling},
      {"(cn~", compiling},
      {"(", compiling},
      {"(((", compiling},
      {"(!", compiling},
      {"(!(cn))", compiling},  // an operand without element
      {"(!(cn=))", compiling},
      {"(cn=\\2)", compiling},
      {"(cn=a\\)", compiling},
      {"(cn=\\zz)", compiling},
      {"(cn=\\*)", compiling},
      {"(cn=a*\\4*b)", compiling},
      {"(cn>=\\g0)", compiling},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    auto compiled = CompileFilter(c.filter);
    // Asserted, because error() may be called only on a result that holds no value.
    ASSERT_FALSE(compiled);
    EXPECT_TRUE(compiled.error().IsLDAP());
    EXPECT_EQ(compiled.error().ResultCode(), ResultFilterCompile);
    EXPECT_EQ(compiled.error().ErrText(), c.message);
  }
}

// Two kinds of odd input are kept apart. A choice the printer does not support, such as an
// extensible match, prints as "()" and succeeds, whereas a supported choice with the wrong
// children is an error. The class of the children is not looked at: 80 02 63 6e 81 02 78 2a prints
// as "(cn=x\2a)", with the asterisk escaped so that it does not turn into a wildcard.
TEST(Filter, DecompilesReceivedElements) {
  struct Case {
    const char* name;
    const char* hex;
    const char* want;  // nullptr: "ldap: error decompiling filter"
  } cases[] = {
      {"value with parenthesis", "a3 08 04 02 63 6e 04 02 61 29", "(cn=a\\29)"},
      {"all substring components", "a4 0f 04 02 63 6e 30 09 80 01 61 81 01 62 82 01 63", "(cn=a*b*c)"},
      {"context-class children", "a3 08 80 02 63 6e 81 02 78 2a", "(cn=x\\2a)"},
      {"extensible match", "a9 03 81 01 78", "()"},
      {"unknown choice", "ac 00", "()"},
      {"present with context content", "87 02 63 6e", "(cn=*)"},
      {"not with two operands", "a2 06 87 01 61 87 01 62", nullptr},
      {"empty and", "a0 00", "(&)"},
      {"empty substring sequence", "a4 06 04 02 63 6e 30 00", nullptr},
      {"substrings without sequence", "a4 04 04 02 63 6e", nullptr},
      {"final before any", "a4 0c 04 02 63 6e 30 06 82 01 61 81 01 62", nullptr},
      {"initial after any", "a4 0c 04 02 63 6e 30 06 81 01 61 80 01 62", nullptr},
      {"unknown component", "a4 09 04 02 63 6e 30 03 83 01 61", nullptr},
      {"equality with one child", "a3 04 04 02 63 6e", nullptr},
      {"not without operand", "a2 00", nullptr},
      {"and with a bad operand", "a0 05 87 01 61 a3 00", nullptr},
      {"or with a bad operand", "a1 05 87 01 61 a2 00", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = ber::DecodePacket(FromHex(c.hex));
    ASSERT_TRUE(decoded);
    auto text = DecompileFilter(**decoded);
    if (c.want) {
      ASSERT_TRUE(text) << text.error().Text();
      EXPECT_EQ(*text, c.want);
    } else {
      // On an unwanted success the printed filter is shown, which tells how the element was read.
      ASSERT_FALSE(text) << *text;
      EXPECT_EQ(text.error().ResultCode(), ResultFilterDecompile);
      EXPECT_EQ(text.error().ErrText(), "ldap: error decompiling filter");
    }
  }
}

// Nesting is bounded in both directions, so a deep filter is malformed input,
// never a stack overflow.
TEST(Filter, BoundsNestingDepth) {
  for (const char* op : {"&", "|", "!"}) {
    SCOPED_TRACE(op);
    // The item itself counts as a level, so MaxFilterDepth - 1 operators around "(a=1)" reach the
    // limit exactly. With 64 levels that is 63 operators.
    const std::string deepest = repeat(std::string("(") + op, MaxFilterDepth - 1) + "(a=1)" +
                                repeat(")", MaxFilterDepth - 1);
    auto compiled = CompileFilter(deepest);
    ASSERT_TRUE(compiled) << compiled.error().Text();
    auto text = DecompileFilter(**compiled);
    ASSERT_TRUE(text);
    // The string is already in canonical form, so printing must give it back unchanged.
    EXPECT_EQ(*text, deepest);

    // One more operator is enough to be refused, which pins the limit from above.
    const std::string tooDeep = std::string("(") + op + deepest + ")";
    auto refused = CompileFilter(tooDeep);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().ErrText(), "ldap: error compiling filter");

    // Far beyond the limit, the refusal must come while descending; a parser that recursed first
    // and counted later would exhaust the stack here.
    const std::string hostile = repeat(std::string("(") + op, 100000) + "(a=1)" + repeat(")", 100000);
    auto hostileResult = CompileFilter(hostile);
    ASSERT_FALSE(hostileResult);
    EXPECT_EQ(hostileResult.error().ResultCode(), ResultFilterCompile);
  }
  // Doubled parentheses add no element, so any number of them is one level.
  auto doubled = CompileFilter(repeat("(", 100000) + "a=1" + repeat(")", 100000));
  // These must be passed over without recursion, or the depth limit would refuse them or the stack
  // run out.
  ASSERT_TRUE(doubled);
  EXPECT_EQ(ToHex((*doubled)->Bytes()), "a3 06 04 01 61 04 01 31");

  // Elements built by hand one level too deep: refused by decompiling and evaluation.
  auto chain = [](int depth) {
    // Depth counts the present item, so the loop starts at 1: chain(1) is the item alone, and
    // chain(3) is a not around a not around the item. Building the tree directly gets past the
    // limit in CompileFilter, which would refuse the deeper one.
    ber::PacketPtr inner = ber::NewString(ber::ClassContext, ber::TypePrimitive, FilterPresent, "a");
    for (int i = 1; i < depth; ++i) {
      auto parent = ber::Encode(ber::ClassContext, ber::TypeConstructed, FilterNot, {});
      parent->Children.push_back(inner);  // Data left empty: only the tree is walked
      inner = parent;
    }
    return inner;
  };
  Entry entry;
  // The attribute has no values, which is enough for a present filter.
  entry.Attributes.push_back(std::make_shared<EntryAttribute>(EntryAttribute{"a", {}}));
  auto deepest = chain(MaxFilterDepth);
  EXPECT_TRUE(DecompileFilter(*deepest));
  // Only the result code matters here. An odd number of negations, such as 63, turns the match
  // into a non-match, which is still an evaluation without error.
  EXPECT_EQ(ServerApplyFilter(*deepest, entry).ResultCode, 0u);
  auto tooDeep = chain(MaxFilterDepth + 1);
  auto text = DecompileFilter(*tooDeep);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().ResultCode(), ResultFilterDecompile);
  // Evaluation has to enforce the limit itself, since a tree need not have come from the compiler
  // or the decoder.
  const FilterMatch m = ServerApplyFilter(*tooDeep, entry);
  EXPECT_FALSE(m.Matches);
  EXPECT_EQ(m.ResultCode, 1u);
}

// A received element decodes straight to the filter its string form compiles
// to, and says it does not read back for every element the round trip rejects
// and the few whose string reads as another filter.
TEST(Filter, DecodesReceivedElementsAsTheirStringForm) {
  // Marks the cases where the string route succeeds although DecodeFilter does not vouch for its
  // own result. Zero can serve because the failures in the table carry a filter error code
  // instead.
  constexpr uint64_t viaString = 0;  // the round trip accepts what the element path leaves
  struct Case {
    const char* name;
    std::string hex;
    // The octets wanted are those of the string form, not the received ones: a third child is
    // dropped, a universal and (20) becomes a context one (a0), and empty substring parts
    // disappear. An empty initial part alone prints as "(cn=*)" and so turns into a present
    // filter.
    const char* want;  // the decoded filter's octets; nullptr: left to the round trip
    uint64_t code = viaString;  // when left: the round trip's result code
  } cases[] = {
      {"equality", "a3 0a 04 02 63 6e 04 04 4a 6f 68 6e", "a3 0a 04 02 63 6e 04 04 4a 6f 68 6e"},
      {"escaped octets and NUL", "a3 0b 04 02 63 6e 04 05 28 29 2a 5c 00",
       "a3 0b 04 02 63 6e 04 05 28 29 2a 5c 00"},
      {"non-UTF-8 and NUL in the name", "a3 09 04 03 63 ff 00 04 02 c3 28",
       "a3 09 04 03 63 ff 00 04 02 c3 28"},
      {"empty name", "a3 05 04 00 04 01 78", "a3 05 04 00 04 01 78"},
      {"context-class children", "a3 08 80 02 63 6e 81 02 78 2a", "a3 08 04 02 63 6e 04 02 78 2a"},
      {"a third child", "a3 09 04 01 61 04 01 31 04 01 32", "a3 06 04 01 61 04 01 31"},
      {"universal and", "20 03 87 01 61", "a0 03 87 01 61"},
      {"primitive and with content", "80 02 01 02", "a0 00"},
      {"empty or", "a1 00", "a1 00"},
      {"not", "a2 08 a3 06 04 01 61 04 01 31", "a2 08 a3 06 04 01 61 04 01 31"},
      {"present of another class", "07 02 63 6e", "87 02 63 6e"},
      {"ordering and approximate",
       "a0 1a a5 06 04 02 63 6e 04 00 a6 07 04 02 63 6e 04 01 2a a8 07 04 02 63 6e 04 01 29",
       "a0 1a a5 06 04 02 63 6e 04 00 a6 07 04 02 63 6e 04 01 2a a8 07 04 02 63 6e 04 01 29"},
      {"substrings, every part", "a4 12 04 02 63 6e 30 0c 80 01 61 81 01 62 81 01 63 82 01 64",
       "a4 12 04 02 63 6e 30 0c 80 01 61 81 01 62 81 01 63 82 01 64"},
      {"substrings, asterisk in a part", "a4 09 04 02 63 6e 30 03 81 01 2a",
       "a4 09 04 02 63 6e 30 03 81 01 2a"},
      {"substrings, empty parts dropped", "a4 0d 04 02 63 6e 30 07 80 00 81 01 62 82 00",
       "a4 09 04 02 63 6e 30 03 81 01 62"},
      {"substrings, empty anys", "a4 0a 04 02 63 6e 30 04 81 00 81 00", "a4 08 04 02 63 6e 30 02 81 00"},
      {"substrings, empty initial is present", "a4 08 04 02 63 6e 30 02 80 00", "87 02 63 6e"},
      {"substrings, empty initial and final", "a4 0a 04 02 63 6e 30 04 80 00 82 00", "87 02 63 6e"},
      {"substrings, another sequence tag", "a4 09 04 02 63 6e a0 03 80 01 4a",
       "a4 09 04 02 63 6e 30 03 80 01 4a"},
      {"name that splits the string", "a0 0d a3 0b 04 06 78 3d 31 29 28 79 04 01 32", nullptr},
      {"name ending in an operator", "a3 07 04 02 61 3e 04 01 31", nullptr},
      {"constructed name", "a3 09 24 04 04 02 63 6e 04 01 78", nullptr},
      {"empty equality value", "a3 06 04 02 63 6e 04 00", nullptr, ResultFilterCompile},
      {"extensible match", "a9 03 81 01 78", nullptr, ResultFilterCompile},
      {"extensible match under not", "a2 05 a9 03 81 01 78", nullptr, ResultFilterCompile},
      {"name that ends the string early", "a3 0b 04 06 78 3d 31 29 28 79 04 01 32",
       nullptr, ResultFilterCompile},
      {"not with two operands", "a2 06 87 01 61 87 01 62", nullptr, ResultFilterDecompile},
      {"substrings, final before any", "a4 0c 04 02 63 6e 30 06 82 01 61 81 01 62",
       nullptr, ResultFilterDecompile},
      {"substrings, no parts", "a4 06 04 02 63 6e 30 00", nullptr, ResultFilterDecompile},
      {"bad operand after a compile error", "a0 0a a3 06 04 02 63 6e 04 00 a2 00",
       nullptr, ResultFilterDecompile},
  };
  // Copied into a vector because the two nesting cases are built at run time.
  std::vector<Case> all(std::begin(cases), std::end(cases));
  // MaxFilterDepth levels: 63 operators around an item, then one more.
  auto nest = [](int operators) {
    // Wraps a present filter from the inside out, alternating not (a2) and and (a0), beginning
    // with not. Each header must be written after its content because it holds the length. Each
    // short header adds 2 octets to the first 3, so after 62 operators there are 127, the largest
    // short-form length; with 64 operators the outermost one encloses 129 and needs the long form.
    std::string octets = FromHex("87 01 61");
    for (int i = 0; i < operators; ++i) {
      std::string outer;
      ber::AppendHeader(outer, i % 2 ? 0xa0 : 0xa2, octets.size());
      octets = outer + octets;
    }
    return ToHex(octets);
  };
  // Has to be a named string that outlives the loop, because the case keeps its c_str() as want.
  const std::string deepest = nest(MaxFilterDepth - 1);
  all.push_back({"deepest nesting", deepest, deepest.c_str()});
  all.push_back({"too deep", nest(MaxFilterDepth), nullptr, ResultFilterDecompile});

  for (const auto& c : all) {
    SCOPED_TRACE(c.name);
    const std::string octets = FromHex(c.hex);
    auto element = ber::ReadElement(octets);
    ASSERT_TRUE(element);
    auto text = DecompileFilter(*element);
    auto roundTrip = text ? CompileFilter(*text) : unexpected(text.error());
    auto decoded = DecodeFilter(*element);
    // DecodeFilter accepts exactly the elements that can be printed, even if the string they print
    // to does not compile; that second question is answered by ReadsBack.
    EXPECT_EQ(decoded.has_value(), text.has_value());
    if (c.want) {
      ASSERT_TRUE(decoded && decoded->ReadsBack());
      std::string octets;
      AppendFilterOctets(octets, decoded->Root());
      EXPECT_EQ(ToHex(octets), c.want);
      ASSERT_TRUE(roundTrip) << roundTrip.error().Text();
      // Equal octets are not enough for evaluation, so the tree built from the decoded filter is
      // compared with the compiled one as well.
      EXPECT_TRUE(testtree::SameTree(*FilterTree(decoded->Root()), **roundTrip));
      continue;
    }
    // Covers both forms of a no: no filter at all, or a filter that does not read back.
    EXPECT_FALSE(decoded && decoded->ReadsBack());
    // The string is valid here but may mean something else. The name "x=1)(y" with value "2"
    // inside an and prints as "(&(x=1)(y=2))", which compiles to two operands; without the and,
    // "(x=1)(y=2)" has extra text at the end and fails. In the same way, the name "a>" with value
    // "1" prints as "(a>=1)", an ordering match.
    if (c.code == viaString) {
      EXPECT_TRUE(roundTrip) << roundTrip.error().Text();
    } else {
      ASSERT_FALSE(roundTrip);
      EXPECT_EQ(roundTrip.error().ResultCode(), c.code);
    }
  }
}

// A filter views only octets it owns: a request a handler keeps outlives the
// message it came in, and a moved filter keeps its values.
TEST(SearchFilter, OutlivesWhatItWasMadeFrom) {
  // Both sources live on the heap so that they can be freed while the filters remain; a view left
  // into either would then read freed memory.
  auto message = std::make_unique<std::string>(FromHex("a4 0d 04 02 63 6e 30 07 80 00 81 01 2a 82 00"));
  auto decoded = DecodeFilter(*ber::ReadElement(*message));
  auto text = std::make_unique<std::string>("(&(cn=a\\2ab*)(uid>=x))");
  auto parsed = ParseFilter(*text);
  // Freed before the first use of the filters, which is the point of the test.
  message.reset();
  text.reset();
  ASSERT_TRUE(decoded && parsed);
  std::vector<SearchFilter> kept;
  kept.push_back(std::move(*decoded));
  // Besides moving the filter in, this may make the vector grow and relocate the first one, so its
  // values are put to the test again.
  kept.push_back(std::move(*parsed));
  // Empty components are printed as received and left out of the octets.
  EXPECT_EQ(PrintFilter(kept[0]), "(cn=*\\2a*)");
  std::string octets;
  AppendFilterOctets(octets, kept[0].Root());
  // The received element has an empty initial part, "*" and an empty final part; only the inner
  // one, 81 01 2a, is written.
  EXPECT_EQ(ToHex(octets), "a4 09 04 02 63 6e 30 03 81 01 2a");
  EXPECT_EQ(PrintFilter(kept[1]), "(&(cn=a\\2ab*)(uid>=x))");
  // AppendFilterOctets adds to what is there, so the first filter's octets must go before the
  // second is written.
  octets.clear();
  AppendFilterOctets(octets, kept[1].Root());
  EXPECT_EQ(ToHex(octets), "a0 17 a4 0b 04 02 63 6e 30 05 80 03 61 2a 62 a5 08 04 03 75 69 64 04 01 78");
}

// An extensible match is kept as received: passed on as it came, printed as
// "()", and refused by evaluation only where evaluation reaches it.
TEST(SearchFilter, KeepsWhatItCannotEvaluate) {
  // An or of a present filter on cn and an and that holds the extensible match, which is thus
  // nested two levels down.
  const std::string octets = FromHex("a1 0c 87 02 63 6e a0 06 a9 04 82 02 63 6e");
  auto decoded = DecodeFilter(*ber::ReadElement(octets));
  ASSERT_TRUE(decoded);
  // The string contains "()", which does not compile to the element that was received, so a caller
  // must not replace the filter with its string form.
  EXPECT_FALSE(decoded->ReadsBack());
  EXPECT_EQ(PrintFilter(*decoded), "(|(cn=*)(&()))");
  std::string again;
  AppendFilterOctets(again, decoded->Root());
  // The extensible match comes out with its content intact, though nothing here can interpret it.
  EXPECT_EQ(ToHex(again), ToHex(octets));

  Entry entry;
  // The entry has a cn, so the first operand matches. The or still evaluates the second and
  // reports its error, which shows that it does not stop at a match.
  entry.Attributes.push_back(std::make_shared<EntryAttribute>(EntryAttribute{"cn", {"x"}}));
  const FilterMatch reached = EvaluateFilter(decoded->Root(), entry);
  EXPECT_FALSE(reached.Matches);
  EXPECT_EQ(reached.ResultCode, 1u);
  // An and of "(a=1)" and an empty extensible match. The entry has no attribute "a", so the and
  // ends at the first operand and the result code stays 0.
  const std::string stops = FromHex("a0 0a a3 06 04 01 61 04 01 31 a9 00");
  auto stopped = DecodeFilter(*ber::ReadElement(stops));
  ASSERT_TRUE(stopped);
  EXPECT_EQ(EvaluateFilter(stopped->Root(), entry).ResultCode, 0u);
}

// Holds the entry the evaluation tests read. googletest makes a new fixture object for each test,
// so what one test adds to entry_ does not reach another.
class FilterEvaluation : public testing::Test {
 protected:
  void SetUp() override {
    // The name is in capitals and a second attribute, "cn", follows below: names compare without
    // regard to case, and a search that stopped at the first attribute of a name would miss
    // "second".
    add("CN", {"x", "john"});
    add("objectClass", {"top", "posixAccount"});
    add("uid", {"alice"});
    // No values at all, to tell presence from having a value that matches.
    add("description", {});
    add("mail", {"\xC3\x89lan@Example.org"});  // Élan
    add("cn", {"second"});
    // The value separates comparing by number from comparing by text: 1000 is above 999, but the
    // text "1000" sorts before "999".
    add("uidNumber", {"1000"});
    add("offset", {"-5"});
    add("title", {"Miller"});
  }
  void add(std::string name, std::vector<std::string> values) {
    entry_.Attributes.push_back(
        std::make_shared<EntryAttribute>(EntryAttribute{std::move(name), std::move(values)}));
  }
  Entry entry_;
};

TEST_F(FilterEvaluation, MatchesEntries) {
  // No case here is an error, so code is 0 throughout, also for a non-match. Some ordering values
  // have 23 digits, more than a 64-bit integer can hold, so the comparison must not convert to
  // one. A value such as "1000x" is no integer and moves the whole comparison to text, where
  // "1000" sorts before it.
  struct Case {
    const char* filter;
    bool matches;
    uint64_t code;
  } cases[] = {
      {"(cn=JOHN)", true, 0},
      {"(cN=x)", true, 0},
      {"(cn=second)", true, 0},  // every attribute of that name is searched
      {"(cn=johnny)", false, 0},
      {"(cn=joh)", false, 0},
      {"(uid=ALICE)", true, 0},
      {"(mail=\xC3\xA9LAN@example.ORG)", true, 0},  // Unicode lower-casing on both sides
      {"(mail=elan@example.org)", false, 0},
      {"(description=*)", true, 0},  // an attribute without values is present
      {"(description=x)", false, 0},
      {"(cn=*)", true, 0},
      {"(sn=*)", false, 0},
      {"(&(objectClass=posixAccount)(uid=alice))", true, 0},
      {"(&(objectClass=posixGroup)(uid=alice))", false, 0},
      {"(|(sn=1)(uid=alice))", true, 0},
      {"(|(sn=1)(uid=bob))", false, 0},
      {"(!(sn=x))", true, 0},
      {"(!(cn=x))", false, 0},
      {"(&)", true, 0},
      {"(|)", false, 0},
      // Substrings: every component, in order, without overlap, any letter case.
      {"(cn=J*)", true, 0},
      {"(cn=*OHN)", true, 0},
      {"(cn=*oh*)", true, 0},
      {"(cn=j*h*n)", true, 0},
      {"(cn=j*o*h*n)", true, 0},
      {"(cn=j*n*h)", false, 0},
      {"(cn=jo*ohn)", false, 0},  // initial and final would share the "o"
      {"(cn=john*n)", false, 0},
      {"(cn=*sec*ond)", true, 0},
      {"(cn=**)", true, 0},
      {"(mail=\\c3\\89LAN*)", true, 0},
      {"(description=*a*)", false, 0},
      {"(uid=*z*)", false, 0},
      // Ordering: by value when both sides are decimal integers, else by folded text.
      {"(uidNumber>=1000)", true, 0},
      {"(uidNumber>=999)", true, 0},
      {"(uidNumber>=10000)", false, 0},
      {"(uidNumber<=999)", false, 0},
      {"(uidNumber<=0001000)", true, 0},
      {"(uidNumber<=99999999999999999999999)", true, 0},
      {"(uidNumber>=-99999999999999999999999)", true, 0},
      {"(offset<=-4)", true, 0},
      {"(offset>=-4)", false, 0},
      {"(offset>=-10)", true, 0},
      {"(uidNumber>=-0)", true, 0},
      {"(uidNumber>=abc)", false, 0},  // text: "1000" sorts before "abc"
      {"(uidNumber>=1000x)", false, 0},
      {"(title>=MILLER)", true, 0},
      {"(title<=miller)", true, 0},
      {"(title>=n)", false, 0},
      {"(title<=m)", false, 0},
      {"(title>=)", true, 0},
      {"(none>=0)", false, 0},
      // Approximate match is equality without regard to letter case.
      {"(cn~=JOHN)", true, 0},
      {"(cn~=jon)", false, 0},
      {"(|(cn=nomatch)(uid>=5)(cn~=x))", true, 0},
      {"(!(cn=J*))", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    auto compiled = CompileFilter(c.filter);
    ASSERT_TRUE(compiled) << compiled.error().Text();
    // Evaluates the compiled packet tree, the form a server has after decoding a request.
    const FilterMatch m = ServerApplyFilter(**compiled, entry_);
    EXPECT_EQ(m.Matches, c.matches);
    EXPECT_EQ(m.ResultCode, c.code);
  }
}

// Each element has to give result code 1 and no match, wherever the bad part sits. Inside the and,
// the first operand matches, so the bad one is reached; inside the or it is reached even after a
// match.
TEST_F(FilterEvaluation, RefusesElementsItCannotEvaluate) {
  struct Case {
    const char* name;
    const char* hex;
  } cases[] = {
      {"equality with one child", "a3 04 04 02 63 6e"},
      {"equality with three children", "a3 09 04 02 63 6e 04 01 78 04 00"},
      {"equality without string values", "a3 07 80 02 63 6e 81 01 78"},
      {"not with two operands", "a2 06 87 01 61 87 01 62"},
      {"not without operand", "a2 00"},
      {"extensible match", "a9 03 81 01 78"},
      {"unknown choice", "aa 00"},
      {"inside an and", "a0 06 87 02 63 6e a2 00"},
      {"inside an or after a match", "a1 09 87 02 63 6e a9 03 81 01 78"},
      {"substrings without components", "a4 06 04 02 63 6e 30 00"},
      {"substrings final before any", "a4 0c 04 02 63 6e 30 06 82 01 61 81 01 62"},
      {"substrings initial after any", "a4 0c 04 02 63 6e 30 06 81 01 61 80 01 62"},
      {"substrings unknown component", "a4 09 04 02 63 6e 30 03 83 01 61"},
      {"substrings without sequence", "a4 04 04 02 63 6e"},
      {"ordering with one child", "a5 04 04 02 63 6e"},
      {"approx with one child", "a8 04 04 02 63 6e"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = ber::DecodePacket(FromHex(c.hex));
    ASSERT_TRUE(decoded);
    const FilterMatch m = ServerApplyFilter(**decoded, entry_);
    EXPECT_FALSE(m.Matches);
    EXPECT_EQ(m.ResultCode, 1u);
  }
  // And stops at its first non-match, before the operand it cannot evaluate.
  auto andStops = ber::DecodePacket(
      FromHex("a0 14 a3 0d 04 02 63 6e 04 07 6e 6f 6d 61 74 63 68 a9 03 81 01 78"));
  // The first operand is "(cn=nomatch)", which the entry does not satisfy, and the extensible
  // match follows it.
  ASSERT_TRUE(andStops);
  const FilterMatch stopped = ServerApplyFilter(**andStops, entry_);
  EXPECT_FALSE(stopped.Matches);
  // Code 0 makes this an ordinary non-match, in contrast to the elements above.
  EXPECT_EQ(stopped.ResultCode, 0u);

  Entry nullAttribute;
  // A null pointer in the attribute list has to be passed over without being dereferenced, and it
  // does not count as a present attribute.
  nullAttribute.Attributes.push_back(nullptr);
  auto present = CompileFilter("(cn=*)");
  ASSERT_TRUE(present);
  EXPECT_FALSE(ServerApplyFilter(**present, nullAttribute).Matches);
}

// Only an equality match on objectClass names a type, and the answer is in lower case. Operators
// are searched through without regard to their sense, so "(!(objectClass=posixGroup))" still gives
// "posixgroup". With posixGroup and posixAccount in one or, the second is the answer.
TEST(FilterType, NamesTheObjectClass) {
  struct Case {
    const char* filter;
    const char* type;
  } cases[] = {
      {"(&(objectClass=posixAccount)(uid=x))", "posixaccount"},
      {"(objectclass=posixGroup)", "posixgroup"},
      {"(OBJECTCLASS=PosixGroup)", "posixgroup"},
      {"(|(objectClass=posixGroup)(objectClass=posixAccount))", "posixaccount"},
      {"(&(objectClass=posixAccount)(|(uid=a)(cn=b)))", "posixaccount"},
      {"(!(objectClass=posixGroup))", "posixgroup"},
      {"(uid=x)", ""},
      {"(objectClass=posix*)", ""},
      {"(objectClass=*)", ""},
      {"(objectClass>=posixGroup)", ""},
      {"(&)", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    auto type = GetFilterType(c.filter);
    // A filter that names no class is a success with an empty string, not an error, so callers
    // have to test for both.
    ASSERT_TRUE(type) << type.error().Text();
    EXPECT_EQ(*type, c.type);
  }
  // Without its parentheses the string does not compile, and the compile error is what the caller
  // gets.
  auto bad = GetFilterType("objectClass=posixGroup");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().ResultCode(), ResultFilterCompile);
}

}  // namespace
}  // namespace ldap
