#pragma once
// Diagnostic dumps of element trees, to standard output.
#include <string>
#include <string_view>
#include <unordered_map>

#include "ber/packet.h"

namespace ber {

// Debug labels of a tree's elements, by node. Only a printing caller makes them
// (a labelling pass); the tree itself carries none.
using Labels = std::unordered_map<const Packet*, std::string>;

// One line per element, children one space deeper:
//   "<indent><label>: (<class>, <type>, <tag>) Len=<len(Data)> <quoted value text>\n"
// ("<label>: " left out for an element without one).
void PrintPacket(const Packet& packet);
void PrintPacket(const Packet& packet, const Labels& labels);
// Hex dump in groups of 30 octets: per group a line of "%02x " and a line of the
// octet numbers "%02d " ((i + 1) mod 100), then an empty line. There are
// size / 30 + 1 groups, the last one possibly empty.
void PrintBytes(std::string_view buf, std::string_view indent);

// The lines PrintPacket and PrintBytes write, for callers that log them elsewhere.
[[nodiscard]] std::string FormatPacket(const Packet& packet);
[[nodiscard]] std::string FormatPacket(const Packet& packet, const Labels& labels);
[[nodiscard]] std::string FormatBytes(std::string_view buf, std::string_view indent);

// Default text form of a value: "<nil>", "true"/"false", the decimal number, the
// string itself, or octets in decimal as "[1 2 3]".
[[nodiscard]] std::string ValueText(const Value& value);

}  // namespace ber
