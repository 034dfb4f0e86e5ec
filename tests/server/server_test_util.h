/*
 * Runs coroutines to completion inside a test, builds LDAP requests as BER trees, and reduces the
 * octets a server wrote back to small comparable records. The builders nest: leaf helpers feed the
 * operation helpers, and the message helper wraps an operation with its ID and returns the encoded
 * string a transport can deliver. On the way back, recorded writes are cut into messages, decoded,
 * and summarised as ID, tag, code and DN. The fake backend sits behind the server in between; it
 * takes its answers from public fields set by the test and keeps a mutex-guarded record of the
 * calls it received.
 */
#pragma once
// Shared pieces of the server tests: running an awaitable to its end, building
// request messages, and a fake backend that records what it was asked.
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "ber/element.h"
#include "ber/packet.h"
#include "ber/read.h"
#include "ldap/filter/filter.h"
#include "ldap/ldap.h"
#include "ldap/server/handler.h"

namespace servertest {

using ber::PacketPtr;

// Drives the task on a private io_context, so it must not depend on work queued on some other
// context. The completion handler also runs when the task throws, and then receives a
// default-constructed T, so T has to be default constructible. The exception is carried out of the
// handler and rethrown to the caller.
template <class T>
T RunSync(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  std::optional<T> out;
  std::exception_ptr failure;
  // Capturing locals by reference works because run() below returns only after the handler has
  // finished.
  boost::asio::co_spawn(io, std::move(task), [&out, &failure](std::exception_ptr e, T value) {
    failure = e;
    out = std::move(value);
  });
  io.run();
  // Must come before out is used: after a failure out holds just the default T, which would
  // otherwise pass for a real result.
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

// Tests build requests as trees; the server reads the octets in place. The
// view lives as long as this object.
class TreeOctets {
 public:
  // Encodes once and keeps the octets. Copying is deleted, which also rules out moving, because
  // elements returned by View() refer into this particular string.
  explicit TreeOctets(const ber::Packet& tree) : octets_(tree.Bytes()) {}
  TreeOctets(const TreeOctets&) = delete;
  TreeOctets& operator=(const TreeOctets&) = delete;
  [[nodiscard]] ber::Element View() const {
    auto view = ber::ReadElement(octets_);
    // A tree that does not read back is a mistake in the test, so it surfaces as an exception
    // instead of an empty view.
    if (!view) throw std::runtime_error(view.error().Message);
    return *view;
  }
  [[nodiscard]] size_t Size() const { return octets_.size(); }

 private:
  std::string octets_;
};

// Class and tag are parameters so the same builder serves SETs, application operations and
// context-tagged filters. Children are encoded in the order given, so Seq({Int(1)}) comes out as
// 30 03 02 01 01.
inline PacketPtr Seq(std::vector<PacketPtr> children, uint8_t cls = ber::ClassUniversal,
                     uint8_t tag = ber::TagSequence) {
  auto p = ber::Encode(cls, ber::TypeConstructed, tag, {});
  for (const auto& c : children) p->AppendChild(c);
  return p;
}
// Passing TagEnumerated changes just the tag octet; the content is encoded as for an INTEGER.
inline PacketPtr Int(uint64_t v, uint8_t tag = ber::TagInteger) {
  return ber::NewInteger(ber::ClassUniversal, ber::TypePrimitive, tag, v);
}
inline PacketPtr Str(std::string_view s) {
  return ber::NewString(ber::ClassUniversal, ber::TypePrimitive, ber::TagOctetString, s);
}
inline PacketPtr Bool(bool b) {
  return ber::NewBoolean(ber::ClassUniversal, ber::TypePrimitive, ber::TagBoolean, b);
}
inline PacketPtr Context(uint8_t tag, std::string_view content) {
  return ber::NewString(ber::ClassContext, ber::TypePrimitive, tag, content);
}
inline PacketPtr App(uint8_t tag, std::vector<PacketPtr> children) {
  return Seq(std::move(children), ber::ClassApplication, tag);
}
// An LDAP message: ID, operation and optional controls.
inline std::string Message(uint64_t id, PacketPtr op, PacketPtr controls = nullptr) {
  // Without controls the envelope has exactly two children, ID then operation. A null controls
  // pointer must not be appended as a third.
  std::vector<PacketPtr> children{Int(id), std::move(op)};
  if (controls) children.push_back(std::move(controls));
  return Seq(children)->Bytes();
}
// Field order is fixed by the protocol: version, name, then the password under context tag 0,
// which selects simple authentication.
inline PacketPtr BindOp(std::string_view dn, std::string_view password, uint64_t version = 3) {
  return App(ldap::ApplicationBindRequest, {Int(version), Str(dn), Context(0, password)});
}
// Unbind carries no content, hence a primitive element of length zero and not an empty constructed
// one.
inline PacketPtr UnbindOp() {
  return ber::Encode(ber::ClassApplication, ber::TypePrimitive, ldap::ApplicationUnbindRequest, {});
}

struct SearchParams {
  // The defaults let tests name a prefix of the parameters: {"", 2, 1} is an empty base, scope 2
  // and a size limit of 1, with the match-all filter and no attribute list.
  SearchParams(std::string baseDN = "", uint64_t scope = ldap::ScopeWholeSubtree,
               uint64_t sizeLimit = 0, uint64_t timeLimit = 0, bool typesOnly = false,
               std::string filter = "(objectClass=*)", std::vector<std::string> attributes = {})
      : BaseDN(std::move(baseDN)),
        Scope(scope),
        SizeLimit(sizeLimit),
        TimeLimit(timeLimit),
        TypesOnly(typesOnly),
        Filter(std::move(filter)),
        Attributes(std::move(attributes)) {}
  std::string BaseDN;
  uint64_t Scope;
  uint64_t SizeLimit;
  uint64_t TimeLimit;
  bool TypesOnly;
  std::string Filter;
  std::vector<std::string> Attributes;
};

inline PacketPtr SearchOp(const SearchParams& s) {
  // Compiled here so that a typo in a test's filter throws at once and is not mistaken for a
  // server's refusal.
  auto filter = ldap::CompileFilter(s.Filter);
  if (!filter) throw std::invalid_argument("test filter does not compile: " + s.Filter);
  std::vector<PacketPtr> attrs;
  for (const auto& a : s.Attributes) attrs.push_back(Str(a));
  // The server reads these by position. The literal 0 after the scope is the alias setting, which
  // tests cannot change; an empty attribute list is still sent as an empty SEQUENCE.
  return App(ldap::ApplicationSearchRequest,
             {Str(s.BaseDN), Int(s.Scope, ber::TagEnumerated), Int(0, ber::TagEnumerated),
              Int(s.SizeLimit), Int(s.TimeLimit), Bool(s.TypesOnly), *filter, Seq(attrs)});
}

// Decodes the messages of every recorded write, in order (a write may carry several).
inline std::vector<PacketPtr> DecodeAll(const std::vector<std::string>& writes) {
  std::vector<PacketPtr> out;
  for (const auto& w : writes) {
    std::string_view rest = w;
    while (!rest.empty()) {
      auto octets = std::span(reinterpret_cast<const uint8_t*>(rest.data()), rest.size());
      // SIZE_MAX lifts the size limit, since replies are not under test for size. Framing restarts
      // with each write, so a message split over two writes throws here.
      ber::Frame frame = ber::FrameElement(octets, SIZE_MAX);
      if (frame.status != ber::Frame::Complete) throw std::runtime_error("reply is cut or malformed");
      auto p = ber::DecodePacket(rest.substr(0, frame.size));
      if (!p) throw std::runtime_error("reply does not decode: " + p.error().Message);
      out.push_back(*p);
      // The frame size covers header and content, so this lands on the next message's first octet;
      // two replies of 14 octets in one write give two packets.
      rest.remove_prefix(frame.size);
    }
  }
  return out;
}

// Tag of a reply's operation and, for results, its code.
struct Reply {
  uint64_t ID = 0;
  uint8_t Tag = 0;
  uint64_t Code = 0;  // result code, or 0 for an entry
  std::string DN;     // entries: the object name
  bool operator==(const Reply&) const = default;
  // Found by GoogleTest when a comparison fails. The tag is cast to int because a uint8_t would be
  // streamed as a character.
  friend void PrintTo(const Reply& r, std::ostream* os) {
    *os << "{id " << r.ID << ", tag " << int(r.Tag) << ", code " << r.Code << ", dn \"" << r.DN
        << "\"}";
  }
};
inline Reply Summary(const ber::Packet& message) {
  Reply r;
  r.ID = *ber::AsUint(*message.Children.at(0));
  const ber::Packet& op = *message.Children.at(1);
  r.Tag = op.Tag;
  // An entry starts with its object name, while the other replies start with a result code. The
  // unused field keeps its default, so expected values write "" for a result's DN and 0 for an
  // entry's code.
  if (op.Tag == ldap::ApplicationSearchResultEntry) {
    r.DN = *ber::AsString(*op.Children.at(0));
  } else {
    r.Code = *ber::AsUint(*op.Children.at(0));
  }
  return r;
}
inline std::vector<Reply> Summaries(const std::vector<std::string>& writes) {
  std::vector<Reply> out;
  for (const auto& p : DecodeAll(writes)) out.push_back(Summary(*p));
  return out;
}

inline std::shared_ptr<const ldap::Entry> MakeEntry(
    std::string dn, std::vector<std::pair<std::string, std::vector<std::string>>> attributes) {
  auto e = std::make_shared<ldap::Entry>();
  e->DN = std::move(dn);
  for (auto& [name, values] : attributes) {
    auto a = std::make_shared<ldap::EntryAttribute>();
    a->Name = name;
    a->Values = values;
    e->Attributes.push_back(a);
  }
  return e;
}

// Records every call; answers as configured. Safe to call from several threads.
class FakeBackend : public ldap::Binder,
                    public ldap::Searcher,
                    public ldap::Comparer,
                    public ldap::Closer {
 public:
  struct BindCall {
    std::string DN, Password;
  };
  struct SearchCall {
    std::string BoundDN;
    ldap::SearchRequest Request;
  };

  // The fields from here to Disconnect are read without the mutex, so set them before the server
  // starts calling.
  uint64_t BindCode = 0;
  std::optional<ldap::Error> BindErr;
  bool BindThrows = false;
  ldap::ServerSearchResult Result;
  std::optional<ldap::Error> SearchErr;
  bool SearchThrows = false;
  uint64_t CompareCode = 6;
  bool Disconnect = false;  // searches and compares ask the server to disconnect

  boost::asio::awaitable<ldap::BindOutcome> Bind(std::string dn, std::string pw,
                                                 ldap::ServerConn&) override {
    {
      // The inner block drops the lock before the throw or co_return, and the call is recorded
      // first, so a bind that is set to throw still shows up in Binds().
      std::lock_guard lock(mu_);
      binds_.push_back({dn, pw});
    }
    if (BindThrows) throw std::runtime_error("bind handler fault");
    co_return ldap::BindOutcome{BindCode, BindErr};
  }
  boost::asio::awaitable<ldap::SearchOutcome> Search(std::string boundDN, ldap::SearchRequest req,
                                                     ldap::ServerConn&) override {
    {
      std::lock_guard lock(mu_);
      searches_.push_back({boundDN, req});
    }
    if (SearchThrows) throw std::runtime_error("search handler fault");
    co_return ldap::SearchOutcome{Result, SearchErr, Disconnect};
  }
  boost::asio::awaitable<ldap::CompareOutcome> Compare(std::string boundDN, ldap::CompareRequest req,
                                                       ldap::ServerConn&) override {
    // Held to the end of the coroutine, which is fine because nothing in between suspends.
    std::lock_guard lock(mu_);
    compares_.push_back({std::move(boundDN), std::move(req)});
    co_return ldap::CompareOutcome{CompareCode, std::nullopt, Disconnect};
  }
  boost::asio::awaitable<void> Close(ldap::ServerConn&) override {
    std::lock_guard lock(mu_);
    ++closes_;
    co_return;
  }

  // The readers return copies made under the lock, so a test can walk the result while calls are
  // still being recorded.
  std::vector<BindCall> Binds() const {
    std::lock_guard lock(mu_);
    return binds_;
  }
  std::vector<SearchCall> Searches() const {
    std::lock_guard lock(mu_);
    return searches_;
  }
  std::vector<std::pair<std::string, ldap::CompareRequest>> Compares() const {
    std::lock_guard lock(mu_);
    return compares_;
  }
  int Closes() const {
    std::lock_guard lock(mu_);
    return closes_;
  }

 private:
  // Mutable so that the const readers can lock it.
  mutable std::mutex mu_;
  std::vector<BindCall> binds_;
  std::vector<SearchCall> searches_;
  std::vector<std::pair<std::string, ldap::CompareRequest>> compares_;
  int closes_ = 0;
};

}  // namespace servertest
