#include "ber/print.h"

#include <cstdio>

#include <fmt/format.h>

#include "base/quote.h"

namespace ber {

namespace {

void formatPacket(std::string& out, const Packet& p, const Labels& labels, size_t depth) {
  out.append(depth, ' ');
  if (auto label = labels.find(&p); label != labels.end() && !label->second.empty()) {
    out += label->second;
    out += ": ";
  }
  const std::string tag =
      p.ClassType == ClassUniversal ? std::string(TagMap(p.Tag)) : fmt::format("0x{:02X}", p.Tag);
  fmt::format_to(std::back_inserter(out), "({}, {}, {}) Len={} ", ClassMap(p.ClassType), TypeMap(p.TagType), tag,
                 p.Data.size());
  base::AppendQuotedForLog(out, ValueText(p.Value));
  out.push_back('\n');
  for (const PacketPtr& child : p.Children) {
    if (child) formatPacket(out, *child, labels, depth + 1);
  }
}

void writeOut(const std::string& text) {
  // Writing by size keeps zero octets in the text and gives percent signs no meaning.
  std::fwrite(text.data(), 1, text.size(), stdout);
}

}  // namespace

std::string ValueText(const Value& value) {
  struct Visitor {
    std::string operator()(std::monostate) const { return "<nil>"; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(uint64_t n) const { return std::to_string(n); }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(const Octets& octets) const {
      std::string out = "[";
      for (size_t i = 0; i < octets.size(); ++i) {
        if (i > 0) out.push_back(' ');
        out += std::to_string(octets[i]);
      }
      out.push_back(']');
      return out;
    }
  };
  return std::visit(Visitor{}, value);
}

std::string FormatPacket(const Packet& packet, const Labels& labels) {
  std::string out;
  formatPacket(out, packet, labels, 0);
  return out;
}

std::string FormatPacket(const Packet& packet) { return FormatPacket(packet, Labels()); }

std::string FormatBytes(std::string_view buf, std::string_view indent) {
  std::string out;
  // 29 octets make one group and 30 make two, the second holding only the indent on its two lines.
  const size_t groups = buf.size() / 30 + 1;
  for (size_t g = 0; g < groups; ++g) {
    std::string hex, numbers;
    for (size_t i = g * 30; i < buf.size() && i < (g + 1) * 30; ++i) {
      fmt::format_to(std::back_inserter(hex), "{:02x} ", static_cast<uint8_t>(buf[i]));
      // Numbers count from 1 across the whole buffer, not per group. The modulo keeps them two
      // digits wide under the hex column, so octet 100 shows as 00.
      fmt::format_to(std::back_inserter(numbers), "{:02d} ", (i + 1) % 100);
    }
    out.append(indent).append(hex).append("\n");
    out.append(indent).append(numbers).append("\n\n");
  }
  return out;
}

void PrintPacket(const Packet& packet) { writeOut(FormatPacket(packet)); }

void PrintPacket(const Packet& packet, const Labels& labels) { writeOut(FormatPacket(packet, labels)); }

void PrintBytes(std::string_view buf, std::string_view indent) { writeOut(FormatBytes(buf, indent)); }

}  // namespace ber
