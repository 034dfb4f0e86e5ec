// Controls as a server sends them back: any element decodes to some control, the
// control encodes and prints, and decoding the same (now labelled) element again
// gives the same control.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ber/read.h"
#include "ldap/control/control.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto decoded = ber::DecodePacket(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!decoded) return 0;
  ldap::ControlPtr control = ldap::DecodeControl(**decoded);
  if (!control) std::abort();
  const std::string text = control->String();
  (void)control->Encode()->Bytes();
  ldap::ControlPtr again = ldap::DecodeControl(**decoded);
  if (!again || again->String() != text) std::abort();
  if (ldap::FindControl({control}, control->GetControlType()) != control) std::abort();
  return 0;
}
