#pragma once
// Entries, search parameters and search results shared by server, client and backends.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ber/packet.h"

namespace ldap {

class SearchFilter;  // ldap/filter/search_filter.h

struct EntryAttribute {
  std::string Name;  // exactly as received or set (no case folding)
  std::vector<std::string> Values;
};
using EntryAttributePtr = std::shared_ptr<EntryAttribute>;

struct Entry {
  std::string DN;
  // Shared references: entries that share attribute records share changes to them.
  std::vector<EntryAttributePtr> Attributes;
  // RFC 4512 3.4: the last Operational of Attributes are operational, sent only
  // when a search names them or asks for "+", never for "*".
  size_t Operational = 0;

  // Values of the first attribute named exactly `attribute` (case-sensitive).
  [[nodiscard]] std::vector<std::string> GetAttributeValues(std::string_view attribute) const;
  [[nodiscard]] std::string GetAttributeValue(std::string_view attribute) const;
};
using EntryPtr = std::shared_ptr<Entry>;

// The interface of LDAP controls; ControlString and ControlPaging implement it.
class Control {
 public:
  virtual ~Control() = default;
  [[nodiscard]] virtual ber::PacketPtr Encode() const = 0;
  [[nodiscard]] virtual std::string GetControlType() const = 0;
  [[nodiscard]] virtual std::string String() const = 0;
};
using ControlPtr = std::shared_ptr<Control>;

struct SearchRequest {
  std::string BaseDN;
  int Scope = 0;
  int DerefAliases = 0;
  int SizeLimit = 0;  // entries, 0 for no limit
  int TimeLimit = 0;  // seconds, 0 for no limit
  bool TypesOnly = false;
  // The filter's string form as a caller wrote it. Empty in a request the
  // server received: its text is printed only where wanted (FilterText,
  // ldap/filter/filter.h), from CompiledFilter.
  std::string Filter;
  // The same filter compiled, set by the server, which decodes it once per
  // request; null means compile Filter yourself.
  std::shared_ptr<const SearchFilter> CompiledFilter;
  std::vector<std::string> Attributes;
  std::vector<ControlPtr> Controls;
};

// RFC 4511 4.10: does the entry named DN hold Value in Attribute?
struct CompareRequest {
  std::string DN;
  std::string Attribute;
  std::string Value;
};

struct SearchResult {
  std::vector<EntryPtr> Entries;
  std::vector<std::string> Referrals;
  std::vector<ControlPtr> Controls;
};

// Entries a handler makes one at a time as the server sends them: a search
// that matches many never holds them all at once.
class EntrySource {
 public:
  virtual ~EntrySource() = default;
  [[nodiscard]] virtual size_t Size() const = 0;
  // Entry i of Size(); null for none, which the server passes over.
  [[nodiscard]] virtual std::shared_ptr<const Entry> At(size_t i) const = 0;
};

// What a server-side search handler returns. Entries may be shared, immutable
// entries of the handler: the server never changes them.
struct ServerSearchResult {
  std::vector<std::shared_ptr<const Entry>> Entries;
  std::shared_ptr<const EntrySource> Later;  // after Entries; null for none
  std::vector<std::string> Referrals;
  std::vector<ControlPtr> Controls;
  // With an error: the code the client gets instead of any entry. Without one:
  // the code the search ends with after its entries (an upstream's size limit).
  uint64_t ResultCode = 0;
};

}  // namespace ldap
