// Controls as a server sends them back: any element decodes to some control or
// a refusal, and a control read encodes, prints, and reads back the same.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ber/element.h"
#include "ldap/control/control.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto element = ber::ReadElement(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!element) return 0;
  auto control = ldap::DecodeControl(*element);
  if (!control) return 0;
  if (!*control) std::abort();
  const std::string text = (*control)->String();
  const std::string encoded = (*control)->Encode()->Bytes();
  auto reread = ber::ReadElement(encoded);
  if (!reread) std::abort();
  auto again = ldap::DecodeControl(*reread);
  if (!again || (*again)->String() != text) std::abort();
  if (ldap::FindControl({*control}, (*control)->GetControlType()) != *control) std::abort();
  return 0;
}
