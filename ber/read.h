#pragma once
// Framing and decoding of received octets. Framing is a pure function over the
// octets received so far, so servers, clients and fuzzers share one reader.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/expected.h"
#include "ber/element.h"
#include "ber/packet.h"
#include "ber/read_error.h"

namespace ber {

// Largest declared content length a reader accepts unless told otherwise (a
// setting of the service). Checked from the header, before anything is allocated.
inline constexpr size_t DefaultMaxElementSize = 4 * 1024 * 1024;

// Deepest nesting of constructed elements that decoding accepts. Every level holds
// a copy of its subtree's encoding, so depth multiplies memory; LDAP messages,
// filters included, stay far below this.
inline constexpr size_t MaxNestingDepth = 64;

// Decoding a message of N octets may build a tree of at most
// DecodeBudgetPerOctet * N + DecodeBudgetSlack octets (each element counted as
// its node plus the content it holds); a message beyond that fails as TooLarge
// before it costs more. Hostile messages of empty elements or deep nesting would
// otherwise cost 100 and more times their size; ordinary LDAP messages, entries
// with thousands of short values included, stay well within it.
inline constexpr size_t DecodeBudgetPerOctet = 32;
inline constexpr size_t DecodeBudgetSlack = 64 * 1024;

struct Frame {
  enum Status { NeedMore, Complete, Invalid } status = NeedMore;
  // Complete: octets of the element (header + content). NeedMore: the same total
  // once the header is complete, 0 while the header itself is incomplete.
  size_t size = 0;
  ReadErrorKind error = ReadErrorKind::Malformed;  // Invalid: why
};

// Looks at the octets received so far and says whether they begin with a complete
// element, need more octets, or can never become a valid element within maxSize.
[[nodiscard]] Frame FrameElement(std::span<const uint8_t> received, size_t maxSize);

// Decodes the first element of data; trailing octets are ignored. Fails with
// ReadErrorKind::Malformed on any inconsistency instead of trusting inner lengths:
// a cut header, a length past the enclosing content, children that do not exactly
// fill their parent, more than 8 length octets, nesting deeper than MaxNestingDepth;
// with ReadErrorKind::TooLarge when the tree would exceed the decode budget.
// The length octet 0x80 (BER's indefinite form, unsupported) reads as length 0.
[[nodiscard]] base::Expected<PacketPtr, ReadError> DecodePacket(std::string_view data);

// Per-connection receive buffer for asynchronous readers:
//   while (!(e = buf.TakeElement())) { n = co_await read_some(buf.PrepareRead()); buf.CommitRead(n); }
class PacketBuffer {
 public:
  explicit PacketBuffer(size_t maxSize = DefaultMaxElementSize);
  // Writable space for the next read; small while idle, grows with the element.
  [[nodiscard]] std::span<uint8_t> PrepareRead();
  void CommitRead(size_t n);
  // A view of the complete element (checked as ReadElement checks it) in the
  // buffer, consumed, valid until the next PrepareRead or ShrinkIfIdle; nullopt
  // when more octets are needed, or an error (the caller closes the connection).
  [[nodiscard]] base::Expected<std::optional<Element>, ReadError> TakeElement();
  // Copies octets read elsewhere in, growing the buffer as PrepareRead does.
  void Append(std::span<const uint8_t> octets);
  // For octets the caller read into a buffer of its own: while nothing is
  // buffered and they are exactly one complete element, it is read where it
  // lies (a view into `arrived`, no copy); otherwise they are appended and taken
  // as by TakeElement. Either way the same checks and errors.
  [[nodiscard]] base::Expected<std::optional<Element>, ReadError> TakeElementFrom(
      std::span<const uint8_t> arrived);
  // Releases the buffer while nothing is buffered, so an idle connection holds none.
  void ShrinkIfIdle();
  // True while no octet of a next element is buffered.
  [[nodiscard]] bool Empty() const { return begin_ == end_; }
  // Changes the bound for the elements framed from now on.
  void SetMaxSize(size_t maxSize) { maxSize_ = maxSize; }

 private:
  [[nodiscard]] std::span<const uint8_t> pending() const;
  // The complete element at the front, unconsumed; empty while more octets are needed.
  [[nodiscard]] base::Expected<std::string_view, ReadError> takeFrame();
  void consume(size_t n);
  size_t maxSize_;
  // Blocks of large messages are mapped from the system rather than taken from
  // the allocator, whose thresholds would otherwise keep them after they are freed.
  struct BlockRelease {
    size_t size;  // octets of the block; 0 in an empty Block
    void operator()(uint8_t* p) const;
  };
  using Block = std::unique_ptr<uint8_t[], BlockRelease>;
  [[nodiscard]] static Block newBlock(size_t size);
  Block buf_;  // not zero-filled: only [begin_, end_) is ever read
  size_t capacity_ = 0;
  size_t begin_ = 0;
  size_t end_ = 0;
};

}  // namespace ber
