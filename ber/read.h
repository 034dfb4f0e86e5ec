#pragma once
// Framing and decoding of received octets. Framing is a pure function over the
// octets received so far, so servers, clients and fuzzers share one reader.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "ber/expected.h"
#include "ber/packet.h"

namespace ber {

// Largest element a reader accepts unless told otherwise (a setting of the service).
inline constexpr size_t DefaultMaxElementSize = 4 * 1024 * 1024;

enum class ReadErrorKind {
  EndOfStream,  // the peer closed the stream (before or inside an element)
  TooLarge,     // declared length above the bound, or more than 8 length octets
  Malformed,    // inner lengths that do not fit their parent, a cut header, ...
  Io,           // any other failure of the underlying stream
};

struct ReadError {
  ReadErrorKind Kind = ReadErrorKind::Io;
  std::string Message;
  [[nodiscard]] bool IsEndOfStream() const { return Kind == ReadErrorKind::EndOfStream; }
};

struct Frame {
  enum Status { NeedMore, Complete, Invalid } status = NeedMore;
  size_t size = 0;            // Complete: octets of the element (header + content)
  ReadErrorKind error = ReadErrorKind::Malformed;  // Invalid: why
};

// Looks at the octets received so far and says whether they begin with a complete
// element, need more octets, or can never become a valid element within maxSize.
[[nodiscard]] Frame FrameElement(std::span<const uint8_t> received, size_t maxSize);

// Decodes the first element of data; trailing octets are ignored. Fails on any
// inconsistency instead of trusting inner lengths.
[[nodiscard]] Expected<PacketPtr, ReadError> DecodePacket(std::string_view data);

// Blocking byte source for ReadPacket (tests, tools). Returns the octets read
// (> 0), or an error; end of stream is ReadErrorKind::EndOfStream.
class Reader {
 public:
  virtual ~Reader() = default;
  [[nodiscard]] virtual Expected<size_t, ReadError> Read(std::span<uint8_t> into) = 0;
};

// Reads exactly one element. Memory grows only as octets arrive.
[[nodiscard]] Expected<PacketPtr, ReadError> ReadPacket(Reader& reader,
                                                        size_t maxSize = DefaultMaxElementSize);

// Per-connection receive buffer for asynchronous readers:
//   while (!(p = buf.TakePacket())) { n = co_await read_some(buf.PrepareRead()); buf.CommitRead(n); }
class PacketBuffer {
 public:
  explicit PacketBuffer(size_t maxSize = DefaultMaxElementSize);
  // Writable space for the next read; small while idle, grows with the element.
  [[nodiscard]] std::span<uint8_t> PrepareRead();
  void CommitRead(size_t n);
  // A decoded element if a complete one is buffered (consumed), nullptr when more
  // octets are needed, or an error (the caller closes the connection).
  [[nodiscard]] Expected<PacketPtr, ReadError> TakePacket();
  // Releases memory held while idle (nothing buffered).
  void ShrinkIfIdle();

 private:
  size_t maxSize_;
  std::string buf_;
  size_t begin_ = 0;
  size_t end_ = 0;
};

}  // namespace ber
