// Filter strings from a peer or a configuration file: parsing never crashes,
// and whatever parses prints to a string that parses to the same octets. The
// same input read as BER exercises the path of a received filter element: the
// decoded filter is its string's reading whenever it says it reads back.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "ber/element.h"
#include "ber/read.h"
#include "ldap/filter/filter.h"
#include "ldap/filter/search_filter.h"

namespace {

const ldap::Entry& sampleEntry() {
  static const ldap::Entry entry = [] {
    ldap::Entry e;
    e.DN = "uid=alice,ou=people,dc=example,dc=org";
    auto add = [&](const char* name, std::vector<std::string> values) {
      e.Attributes.push_back(std::make_shared<ldap::EntryAttribute>(ldap::EntryAttribute{name, std::move(values)}));
    };
    add("objectClass", {"posixAccount", "top"});
    add("uid", {"alice"});
    add("cn", {"Alice \xC3\x89lan"});
    add("description", {});
    add("uidNumber", {"1000", "-7"});
    return e;
  }();
  return entry;
}

void check(bool ok) {
  if (!ok) std::abort();
}

std::string octetsOf(const ldap::SearchFilter& filter) {
  std::string out;
  ldap::AppendFilterOctets(out, filter.Root());
  return out;
}

bool sameMatch(const ldap::FilterMatch& a, const ldap::FilterMatch& b) {
  return a.Matches == b.Matches && a.ResultCode == b.ResultCode;
}

// A received element: a filter that says it reads back is its string's reading
// (same octets, same evaluation), and the tree of the same octets prints alike.
void checkReceived(std::string_view input) {
  auto element = ber::ReadElement(input);
  if (!element) return;
  auto decoded = ldap::DecodeFilter(*element);
  if (auto tree = ber::DecodePacket(input)) {
    auto treeText = ldap::DecompileFilter(**tree);
    check(treeText.has_value() == decoded.has_value());
    if (decoded) check(*treeText == ldap::PrintFilter(*decoded));
  }
  if (!decoded) {
    check(decoded.error().ResultCode() == ldap::ResultFilterDecompile);
    return;
  }
  const ldap::FilterMatch m = ldap::EvaluateFilter(decoded->Root(), sampleEntry());
  check(!m.Matches || m.ResultCode == 0);
  if (!decoded->ReadsBack()) return;
  auto parsed = ldap::ParseFilter(ldap::PrintFilter(*decoded));
  check(parsed.has_value() && octetsOf(*parsed) == octetsOf(*decoded));
  check(sameMatch(ldap::EvaluateFilter(parsed->Root(), sampleEntry()), m));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  if (auto parsed = ldap::ParseFilter(input)) {
    const std::string octets = octetsOf(*parsed);
    const std::string text = ldap::PrintFilter(*parsed);
    auto again = ldap::ParseFilter(text);
    check(again.has_value() && octetsOf(*again) == octets && ldap::PrintFilter(*again) == text);
    // The tree form agrees with the typed one.
    auto compiled = ldap::CompileFilter(input);
    check(compiled.has_value() && (*compiled)->Bytes() == octets);
    check(sameMatch(ldap::ServerApplyFilter(**compiled, sampleEntry()),
                    ldap::EvaluateFilter(parsed->Root(), sampleEntry())));
    // What a client sends decodes to the same string on the server (unless it
    // nests deeper than any received element may).
    if (auto element = ber::ReadElement(octets)) {
      auto received = ldap::DecodeFilter(*element);
      check(received.has_value() && ldap::PrintFilter(*received) == text);
    }
    checkReceived(octets);
    (void)ldap::GetFilterType(input);
  } else {
    check(parsed.error().ResultCode() == ldap::ResultFilterCompile);
    check(!ldap::CompileFilter(input));
  }

  checkReceived(input);
  if (auto decoded = ber::DecodePacket(input)) (void)ldap::ServerApplyFilter(**decoded, sampleEntry());
  return 0;
}
