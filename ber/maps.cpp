/*
 * Turns the parts of an identifier octet into display text. The class and form switches match the
 * bits in place, unshifted, while the tag number indexes a table. A key without a name gives an
 * empty view, not an error.
 */
#include <array>
#include <string_view>

#include "ber/packet.h"

namespace ber {

namespace {

// X.690 universal tag names; 14, 15 and 31 have no entry.
constexpr std::array<std::string_view, 32> tagNames = {
    "EOC (End-of-Content)",
    "Boolean",
    "Integer",
    "Bit String",
    "Octet String",
    "NULL",
    "Object Identifier",
    "Object Descriptor",
    "External",
    "Real (float)",
    "Enumerated",
    "Embedded PDV",
    "UTF8 String",
    "Relative-OID",
    "",
    "",
    "Sequence and Sequence of",
    "Set and Set OF",
    "Numeric String",
    "Printable String",
    "T61 String",
    "Videotex String",
    "IA5 String",
    "UTC Time",
    "Generalized Time",
    "Graphic String",
    "Visible String",
    "General String",
    "Universal String",
    "Character String",
    "BMP String",
    "",
};

}  // namespace

std::string_view ClassMap(uint8_t classType) {
  // The cases are the top two bits in place: 0x80 gives "Context", while a shifted class number
  // such as 2 falls to the default.
  switch (classType) {
    case ClassUniversal: return "Universal";
    case ClassApplication: return "Application";
    case ClassContext: return "Context";
    case ClassPrivate: return "Private";
    default: return "";
  }
}

// "Primative" is the established display text; tools compare against it.
std::string_view TypeMap(uint8_t tagType) {
  switch (tagType) {
    case TypePrimitive: return "Primative";
    case TypeConstructed: return "Constructed";
    default: return "";
  }
}

std::string_view TagMap(uint8_t tag) {
  // tag can be any octet value, so the bound is needed: 16 finds "Sequence and Sequence of", but
  // 32 would index past the table.
  return tag < tagNames.size() ? tagNames[tag] : std::string_view();
}

}  // namespace ber
