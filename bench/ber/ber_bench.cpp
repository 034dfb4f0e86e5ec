// Encoding and decoding of two typical messages with this codec and with the
// system's liblber, in one run; ends with a table of ns per message and ratios.
// veyrun's side is what the server and client use: encoding straight into one
// buffer (the server's entry encoder, ber/writer.h), decoding through views with
// the fields copied out as liblber's side copies them. The element tree's
// figures are printed beside them for reference.
#include <benchmark/benchmark.h>
#include <lber.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ber/element.h"
#include "ber/packet.h"
#include "ber/read.h"
#include "ber/writer.h"
#include "ldap/records.h"
#include "ldap/server/detail/search_encode.h"

namespace {

using ber::ClassApplication;
using ber::ClassContext;
using ber::ClassUniversal;
using ber::TypeConstructed;
using ber::TypePrimitive;

// Plain input shared by the encoders, so that they start from the same names and values in the
// same order.
struct Attribute {
  std::string name;
  std::vector<std::string> values;
};

const std::string entryDN = "uid=alice,ou=staff,dc=example,dc=com";

// A POSIX account as the config backend returns it: 13 attributes.
const std::vector<Attribute>& entryAttributes() {
  // Built on the first call and then reused, which keeps the construction of these strings out of
  // the encoding loops once main has made its first comparison.
  static const std::vector<Attribute> attributes = {
      {"objectClass", {"posixAccount", "shadowAccount", "inetOrgPerson", "top"}},
      {"cn", {"alice"}},
      {"uid", {"alice"}},
      {"uidNumber", {"5001"}},
      {"gidNumber", {"5501"}},
      {"homeDirectory", {"/home/alice"}},
      {"loginShell", {"/bin/bash"}},
      {"gecos", {"Alice Example"}},
      {"mail", {"alice@example.com"}},
      {"givenName", {"Alice"}},
      {"sn", {"Example"}},
      {"sshPublicKey",
       {"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIGq4b0Tn7m7vJv9v0yGkqS8Qk3c2nH8WfXkq3vYh0b1c alice@laptop",
        "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAABAQC7" + std::string(300, 'Q') + " alice@desktop"}},
      {"memberOf", {"cn=staff,ou=groups,dc=example,dc=com", "cn=vpn,ou=groups,dc=example,dc=com"}},
  };
  return attributes;
}

// Converts the shared attributes into the server's entry type once. directEntry can then be timed
// for encoding alone, without the cost of filling an ldap::Entry.
const ldap::Entry& entry() {
  static const ldap::Entry e = [] {
    ldap::Entry out{entryDN, {}};
    for (const auto& a : entryAttributes())
      out.Attributes.push_back(std::make_shared<ldap::EntryAttribute>(ldap::EntryAttribute{a.name, a.values}));
    return out;
  }();
  return e;
}

const std::string bindDN = "cn=alice,ou=staff,dc=example,dc=com";
const std::string bindPassword = "correct horse battery staple";

// The message ID 2 must stay the same as in treeEntry and lberEntry, or main finds different
// octets and stops.
std::string directEntry() {
  std::string out;
  ldap::appendSearchResponse(out, 2, entry());
  return out;
}

// A BER header states the length of its content, so the sizes are worked out from the inside
// before anything is written. With a DN of 35 octets and a password of 28, op is 3 + 37 + 30 = 70,
// message is 3 + 72 = 75, and the finished string has 77 octets.
std::string directBind() {
  constexpr uint8_t integer = ClassUniversal | TypePrimitive | ber::TagInteger;
  // The first term is the protocol version 3, whose content takes one octet.
  const size_t op = ber::ElementSize(1) + ber::ElementSize(bindDN.size()) + ber::ElementSize(bindPassword.size());
  const size_t message = ber::ElementSize(ber::IntegerContentSize(1)) + ber::ElementSize(op);
  std::string out;
  // Reserving the full size up front lets the appends below run without reallocating.
  out.reserve(ber::ElementSize(message));
  ber::AppendHeader(out, ClassUniversal | TypeConstructed | ber::TagSequence, message);
  ber::AppendInteger(out, integer, 1);
  ber::AppendHeader(out, ClassApplication | TypeConstructed | 0, op);
  ber::AppendInteger(out, integer, 3);
  ber::AppendOctetString(out, ClassUniversal | TypePrimitive | ber::TagOctetString, bindDN);
  // Context tag 0 selects simple authentication in an LDAP bind, so the password does not carry
  // the universal octet string tag.
  ber::AppendOctetString(out, ClassContext | TypePrimitive | 0, bindPassword);
  return out;
}

// Builds the message as a tree of packets, from the outside in, and turns it into octets only in
// the closing Bytes call. The nesting is message, entry, attribute list, attribute, then name and
// value set; it has to mirror lberEntry for the comparison in main to hold.
std::string treeEntry() {
  auto message = ber::Encode(ClassUniversal, TypeConstructed, ber::TagSequence, {});
  message->AppendChild(ber::NewInteger(ClassUniversal, TypePrimitive, ber::TagInteger, 2));
  auto entry = ber::Encode(ClassApplication, TypeConstructed, 4, {});
  entry->AppendChild(ber::NewString(ClassUniversal, TypePrimitive, ber::TagOctetString, entryDN));
  auto attributes = ber::Encode(ClassUniversal, TypeConstructed, ber::TagSequence, {});
  for (const auto& a : entryAttributes()) {
    auto attribute = ber::Encode(ClassUniversal, TypeConstructed, ber::TagSequence, {});
    attribute->AppendChild(ber::NewString(ClassUniversal, TypePrimitive, ber::TagOctetString, a.name));
    // The values of an attribute form a SET, while the attribute and the list around it are
    // SEQUENCEs. The tags differ on the wire, so they cannot be swapped.
    auto values = ber::Encode(ClassUniversal, TypeConstructed, ber::TagSet, {});
    for (const auto& v : a.values) {
      values->AppendChild(ber::NewString(ClassUniversal, TypePrimitive, ber::TagOctetString, v));
    }
    attribute->AppendChild(values);
    attributes->AppendChild(attribute);
  }
  entry->AppendChild(attributes);
  message->AppendChild(entry);
  return message->Bytes();
}

// The tree form of directBind: message ID 1, version 3, DN, and the password under context tag 0.
std::string treeBind() {
  auto message = ber::Encode(ClassUniversal, TypeConstructed, ber::TagSequence, {});
  message->AppendChild(ber::NewInteger(ClassUniversal, TypePrimitive, ber::TagInteger, 1));
  auto bind = ber::Encode(ClassApplication, TypeConstructed, 0, {});
  bind->AppendChild(ber::NewInteger(ClassUniversal, TypePrimitive, ber::TagInteger, 3));
  bind->AppendChild(ber::NewString(ClassUniversal, TypePrimitive, ber::TagOctetString, bindDN));
  bind->AppendChild(ber::NewString(ClassContext, TypePrimitive, 0, bindPassword));
  message->AppendChild(bind);
  return message->Bytes();
}

// Takes over the element: it is freed here, and the caller must not use it afterwards.
std::string flatten(BerElement* ber) {
  struct berval bv{};
  if (ber_flatten2(ber, &bv, 0) != 0) std::abort();
  // With 0 as its last argument ber_flatten2 lends out the element's own buffer, so the octets
  // must be copied before ber_free releases it.
  std::string out(bv.bv_val, bv.bv_len);
  ber_free(ber, 1);
  return out;
}

// The t in a format sets the tag of the item after it. Here 0x64 is application class 0x40,
// constructed 0x20 and number 4, the same header that treeEntry builds from constants. Braces open
// and close a SEQUENCE, brackets a SET, and the nesting may span several ber_printf calls.
std::string lberEntry() {
  // DER calls for the shortest form of each length, which the octet comparison with the other
  // encoders depends on.
  BerElement* ber = ber_alloc_t(LBER_USE_DER);
  ber_printf(ber, "{it{s{", 2, static_cast<ber_tag_t>(0x64), entryDN.c_str());
  for (const auto& a : entryAttributes()) {
    ber_printf(ber, "{s[", a.name.c_str());
    for (const auto& v : a.values) ber_printf(ber, "s", v.c_str());
    ber_printf(ber, "]N}");
  }
  ber_printf(ber, "N}N}N}");
  return flatten(ber);
}

std::string lberBind() {
  BerElement* ber = ber_alloc_t(LBER_USE_DER);
  // Two tags are overridden: 0x60 makes the second brace the bind request (application,
  // constructed, number 0), and 0x80 puts the password under context tag 0. The DN between them
  // keeps the default string tag.
  ber_printf(ber, "{it{istsN}N}", 1, static_cast<ber_tag_t>(0x60), 3, bindDN.c_str(), static_cast<ber_tag_t>(0x80),
             bindPassword.c_str());
  return flatten(ber);
}

// Decodes like a client reading an entry: the DN and every attribute's values, copied.
size_t lberDecodeEntry(const std::string& octets) {
  // berval has no const form, hence the cast; ber_init copies the octets and leaves the source
  // string as it was.
  struct berval in{static_cast<ber_len_t>(octets.size()), const_cast<char*>(octets.data())};
  BerElement* ber = ber_init(&in);
  ber_int_t id = 0;
  char* dn = nullptr;
  // Opens the message and the entry without closing them, which leaves the read position at the
  // attribute list for the loop below.
  if (ber_scanf(ber, "{i{a", &id, &dn) == LBER_ERROR) std::abort();
  size_t n = 0;
  ber_len_t len = 0;
  char* last = nullptr;
  // ber_first_element enters the list and stores its end in last; ber_next_element compares
  // against that end and returns LBER_DEFAULT once it is reached.
  for (ber_tag_t tag = ber_first_element(ber, &len, &last); tag != LBER_DEFAULT;
       tag = ber_next_element(ber, &len, last)) {
    char* name = nullptr;
    BerVarray values = nullptr;
    // Both a and W allocate, so name and values are freed in each round. That cost belongs to the
    // measured decoding, as the copies on the other side do.
    if (ber_scanf(ber, "{aW}", &name, &values) == LBER_ERROR) std::abort();
    // The array has no count; it ends at an element whose bv_val is null.
    for (BerVarray v = values; v && v->bv_val; ++v) n += v->bv_len;
    ber_memfree(name);
    ber_bvarray_free(values);
  }
  ber_memfree(dn);
  ber_free(ber, 1);
  return n;
}

// Returns the lengths of DN and password added up, 35 + 28 = 63 here, which main compares with
// viewDecodeBind. The strings are NUL-terminated copies, so their lengths are found by scanning.
size_t lberDecodeBind(const std::string& octets) {
  struct berval in{static_cast<ber_len_t>(octets.size()), const_cast<char*>(octets.data())};
  BerElement* ber = ber_init(&in);
  ber_int_t id = 0, version = 0;
  char *dn = nullptr, *pw = nullptr;
  if (ber_scanf(ber, "{i{iaa}}", &id, &version, &dn, &pw) == LBER_ERROR) std::abort();
  const size_t n = std::string_view(dn).size() + std::string_view(pw).size();
  ber_memfree(dn);
  ber_memfree(pw);
  ber_free(ber, 1);
  return n;
}

// Frames the received octets and views the message, as the server does.
ber::Element viewMessage(const std::string& octets) {
  // Framing finds out whether a whole element has arrived and how long it is; only that many
  // octets are then parsed. The result is a view, so octets must outlive it.
  const auto f = ber::FrameElement({reinterpret_cast<const uint8_t*>(octets.data()), octets.size()},
                                   ber::DefaultMaxElementSize);
  if (f.status != ber::Frame::Complete) std::abort();
  auto e = ber::ReadElement(std::string_view(octets).substr(0, f.size));
  if (!e) std::abort();
  return *e;
}

// Reads the entry as a client hands it back: the DN and every attribute's name
// and values, copied.
size_t viewDecodeEntry(const std::string& octets) {
  // Children fills the given array and returns the number of children, so comparing the count
  // checks the shape before an element is used. The arrays live on the stack and need no
  // allocation.
  std::array<ber::Element, 2> message, op, attribute;
  if (viewMessage(octets).Children(message) != 2 || !message[0].Uint() || message[1].Children(op) != 2)
    std::abort();
  ldap::Entry e;
  // A DN that cannot be read as a string becomes empty instead of ending the run.
  e.DN = op[0].String().value_or("");
  for (const ber::Element a : op[1]) {
    if (a.Children(attribute) != 2) std::abort();
    auto out = std::make_shared<ldap::EntryAttribute>();
    out->Name = attribute[0].String().value_or("");
    for (const ber::Element v : attribute[1]) out->Values.emplace_back(v.String().value_or(""));
    e.Attributes.push_back(std::move(out));
  }
  // Counts the octets of the values only, leaving out DN and names, because lberDecodeEntry counts
  // the same way and main compares the two totals.
  size_t n = 0;
  for (const auto& a : e.Attributes)
    for (const auto& v : a->Values) n += v.size();
  return n;
}

// Reads the bind as the server does: version, DN and password, the last two copied.
size_t viewDecodeBind(const std::string& octets) {
  std::array<ber::Element, 2> message;
  std::array<ber::Element, 3> op;
  if (viewMessage(octets).Children(message) != 2 || !message[0].Uint() || message[1].Children(op) != 3 ||
      op[0].Uint() != 3u)
    std::abort();
  const std::string dn(op[1].String().value_or(""));
  // The password carries a context tag instead of the string tag, so its content octets are taken
  // directly.
  const std::string pw(op[2].Content());
  return dn.size() + pw.size();
}

// Decoding into the element tree: frame the received octets, then decode.
ber::PacketPtr treeDecode(const std::string& octets) {
  // The same framing step as in viewMessage, so that the tree and view figures both include it.
  const auto f = ber::FrameElement({reinterpret_cast<const uint8_t*>(octets.data()), octets.size()},
                                   ber::DefaultMaxElementSize);
  if (f.status != ber::Frame::Complete) std::abort();
  auto p = ber::DecodePacket(std::string_view(octets).substr(0, f.size));
  if (!p) std::abort();
  return *p;
}

// The returned string is destroyed within the iteration, so the time covers allocating and freeing
// it as well as encoding. The same holds for the other encoders.
void BM_Encode_Entry_veyrun(benchmark::State& s) { for (auto _ : s) benchmark::DoNotOptimize(directEntry()); }
void BM_Encode_Entry_tree(benchmark::State& s) { for (auto _ : s) benchmark::DoNotOptimize(treeEntry()); }
void BM_Encode_Entry_liblber(benchmark::State& s) { for (auto _ : s) benchmark::DoNotOptimize(lberEntry()); }
void BM_Decode_Entry_veyrun(benchmark::State& s) {
  // Prepared outside the loop and therefore not timed. The three entry decoders all read the
  // octets of directEntry, which main has already found equal to liblber's.
  const std::string octets = directEntry();
  for (auto _ : s) benchmark::DoNotOptimize(viewDecodeEntry(octets));
}
void BM_Decode_Entry_tree(benchmark::State& s) {
  const std::string octets = directEntry();
  // The tree is also torn down inside the iteration, so its release is part of the figure.
  for (auto _ : s) benchmark::DoNotOptimize(treeDecode(octets));
}
void BM_Decode_Entry_liblber(benchmark::State& s) {
  const std::string octets = directEntry();
  for (auto _ : s) benchmark::DoNotOptimize(lberDecodeEntry(octets));
}
void BM_Encode_Bind_veyrun(benchmark::State& s) { for (auto _ : s) benchmark::DoNotOptimize(directBind()); }
void BM_Encode_Bind_tree(benchmark::State& s) { for (auto _ : s) benchmark::DoNotOptimize(treeBind()); }
void BM_Encode_Bind_liblber(benchmark::State& s) { for (auto _ : s) benchmark::DoNotOptimize(lberBind()); }
void BM_Decode_Bind_veyrun(benchmark::State& s) {
  const std::string octets = directBind();
  for (auto _ : s) benchmark::DoNotOptimize(viewDecodeBind(octets));
}
void BM_Decode_Bind_tree(benchmark::State& s) {
  const std::string octets = directBind();
  for (auto _ : s) benchmark::DoNotOptimize(treeDecode(octets));
}
void BM_Decode_Bind_liblber(benchmark::State& s) {
  const std::string octets = directBind();
  for (auto _ : s) benchmark::DoNotOptimize(lberDecodeBind(octets));
}

// main rebuilds these names from operation, message and side to look up the results. A renamed
// function loses its row in the closing table, or shows 0 if it is a tree one.
BENCHMARK(BM_Encode_Entry_veyrun);
BENCHMARK(BM_Encode_Entry_tree);
BENCHMARK(BM_Encode_Entry_liblber);
BENCHMARK(BM_Decode_Entry_veyrun);
BENCHMARK(BM_Decode_Entry_tree);
BENCHMARK(BM_Decode_Entry_liblber);
BENCHMARK(BM_Encode_Bind_veyrun);
BENCHMARK(BM_Encode_Bind_tree);
BENCHMARK(BM_Encode_Bind_liblber);
BENCHMARK(BM_Decode_Bind_veyrun);
BENCHMARK(BM_Decode_Bind_tree);
BENCHMARK(BM_Decode_Bind_liblber);

// Prints as usual and keeps ns per iteration for the closing table.
class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  // Passing only OO_Tabular leaves out the colour option, so the output has no colour codes.
  CollectingReporter() : ConsoleReporter(OO_Tabular) {}
  // Repeated runs may arrive before their aggregates. A single run is stored at first, the median
  // then replaces it, and the name in medians keeps later single runs from overwriting it.
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.error_occurred) continue;
      // With repetitions the median stands for the benchmark; otherwise the one run.
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      const std::string& name = r.run_name.function_name;
      if (median || (r.run_type == Run::RT_Iteration && !medians.count(name))) {
        // The adjusted time is per iteration in the run's own unit. Dividing by the units per
        // second and multiplying by 1e9 gives nanoseconds: 0.25 us becomes 0.25 * 1e9 / 1e6 = 250.
        nsPerMessage[name] = r.GetAdjustedCPUTime() * 1e9 / benchmark::GetTimeUnitMultiplier(r.time_unit);
        if (median) medians.insert(name);
      }
    }
  }
  // Names whose stored figure is already a median.
  std::set<std::string> medians;
  std::map<std::string, double> nsPerMessage;
};

}  // namespace

int main(int argc, char** argv) {
  // Every encoder must produce the same octets, and every decoder read them, or
  // the comparison means nothing.
  const std::pair<std::string, std::string> same[] = {
      {directEntry(), lberEntry()}, {directBind(), lberBind()}, {treeEntry(), lberEntry()}, {treeBind(), lberBind()}};
  // The first two rows are used again below as input for the decoders, so their order matters.
  for (const auto& [ours, theirs] : same) {
    if (ours != theirs) {
      std::fprintf(stderr, "encodings differ (%zu vs %zu octets)\n", ours.size(), theirs.size());
      return 1;
    }
  }
  // The decoders return octet totals, and it is these totals that must agree.
  if (viewDecodeEntry(same[0].first) != lberDecodeEntry(same[0].first) ||
      viewDecodeBind(same[1].first) != lberDecodeBind(same[1].first)) {
    std::fprintf(stderr, "decoders read different fields\n");
    return 1;
  }
  std::printf("Search Result Entry: %zu octets, Bind Request: %zu octets\n", same[0].first.size(),
              same[1].first.size());

  // Removes the flags the library knows from argv; it has to run before the benchmarks are
  // started.
  benchmark::Initialize(&argc, argv);
  CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::printf("\n%-8s %-20s %12s %12s %8s %12s\n", "", "message", "veyrun ns", "liblber ns", "ratio", "tree ns");
  for (const char* op : {"Encode", "Decode"}) {
    for (const auto& [key, label] : {std::pair{"Entry", "Search Result Entry"}, std::pair{"Bind", "Bind Request"}}) {
      const std::string base = std::string("BM_") + op + "_" + key + "_";
      const auto ours = reporter.nsPerMessage.find(base + "veyrun");
      const auto theirs = reporter.nsPerMessage.find(base + "liblber");
      const auto tree = reporter.nsPerMessage.find(base + "tree");
      // A filter on the command line can leave benchmarks out. A row needs both main figures,
      // while an absent tree figure is printed as 0.
      if (ours == reporter.nsPerMessage.end() || theirs == reporter.nsPerMessage.end()) continue;
      // The ratio is veyrun's time over liblber's, so below 1 means veyrun is faster: 200 ns
      // against 400 ns prints 0.50.
      std::printf("%-8s %-20s %12.0f %12.0f %8.2f %12.0f\n", op, label, ours->second, theirs->second,
                  ours->second / theirs->second, tree == reporter.nsPerMessage.end() ? 0.0 : tree->second);
    }
  }
  return 0;
}
