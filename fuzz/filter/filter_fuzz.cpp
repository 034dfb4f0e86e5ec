// Filter strings from a peer or a configuration file: compiling never crashes,
// and whatever compiles turns back into a string that compiles to the same octets.
// The same input read as BER exercises the path of a received filter element:
// the tree built straight from it is the string round trip's, and it is only
// left to that round trip when the round trip is needed.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "ber/element.h"
#include "ber/read.h"
#include "ldap/filter/filter.h"
#include "tests/support/same_tree.h"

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

// A tree built from the element must be the round trip's; an element the round
// trip rejects must get none (the server then reports the round trip's error).
void checkElementPath(std::string_view input) {
  auto element = ber::ReadElement(input);
  if (!element) return;
  const ber::PacketPtr direct = ldap::CompileFilterElement(*element);
  auto text = ldap::DecompileFilter(*element);
  if (!text) {
    check(!direct);
    return;
  }
  auto roundTrip = ldap::CompileFilter(*text);
  if (!roundTrip) {
    check(!direct);
    return;
  }
  if (direct) check(testtree::SameTree(*direct, **roundTrip));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  if (auto compiled = ldap::CompileFilter(input)) {
    const std::string octets = (*compiled)->Bytes();
    auto text = ldap::DecompileFilter(**compiled);
    check(text.has_value());
    auto again = ldap::CompileFilter(*text);
    check(again.has_value() && (*again)->Bytes() == octets);
    // The server decompiles what it received: the decoded form gives the same string.
    auto received = ber::DecodePacket(octets);
    if (received) {
      auto receivedText = ldap::DecompileFilter(**received);
      check(receivedText.has_value() && *receivedText == *text);
    }
    checkElementPath(octets);
    const ldap::FilterMatch m = ldap::ServerApplyFilter(**compiled, sampleEntry());
    check(!m.Matches || m.ResultCode == 0);
    (void)ldap::GetFilterType(input);
  } else {
    check(compiled.error().ResultCode() == ldap::ResultFilterCompile);
  }

  checkElementPath(input);
  if (auto decoded = ber::DecodePacket(input)) {
    if (auto text = ldap::DecompileFilter(**decoded)) (void)ldap::CompileFilter(*text);
    (void)ldap::ServerApplyFilter(**decoded, sampleEntry());
  }
  return 0;
}
