// Filter strings from a peer or a configuration file: compiling never crashes,
// and whatever compiles turns back into a string that compiles to the same octets.
// The same input read as BER exercises the path of a received filter element.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "ber/read.h"
#include "ldap/filter/filter.h"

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
    const ldap::FilterMatch m = ldap::ServerApplyFilter(**compiled, sampleEntry());
    check(!m.Matches || m.ResultCode == 0);
    (void)ldap::GetFilterType(input);
  } else {
    check(compiled.error().ResultCode() == ldap::ResultFilterCompile);
  }

  if (auto decoded = ber::DecodePacket(input)) {
    if (auto text = ldap::DecompileFilter(**decoded)) (void)ldap::CompileFilter(*text);
    (void)ldap::ServerApplyFilter(**decoded, sampleEntry());
  }
  return 0;
}
