#pragma once
// Diagnostic dumps of element trees, to standard output.
#include <string_view>

#include "ber/packet.h"

namespace ber {

// Turns on trace output of the reader and the decoder. Nothing in the system sets it.
extern bool Debug;

void PrintPacket(const Packet& packet);
void PrintBytes(std::string_view buf, std::string_view indent);

}  // namespace ber
