/*
 * Cuts whole elements out of a byte stream, by two routes. ReadPacket blocks on a Reader, taking
 * the header first and then the content. PacketBuffer is filled by its caller, through PrepareRead
 * followed by CommitRead or through Append, and gives elements out through TakePacket or
 * TakeElement. Its unread octets are [begin_, end_) of buf_: commits advance end_, takes advance
 * begin_, and PrepareRead moves what is left back to the front.
 */
#include <algorithm>
#include <cstdio>
#include <new>

#include <sys/mman.h>

#include "ber/detail/header.h"
#include "ber/print.h"
#include "ber/read.h"

namespace ber {

namespace {

// Reads into buf[from, buf.size()) until it is full; the first error ends it.
base::Expected<size_t, ReadError> readExactly(Reader& reader, std::string& buf, size_t from) {
  while (from < buf.size()) {
    auto n = reader.Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf.data()) + from, buf.size() - from));
    if (!n) return base::unexpected(n.error());
    // A read of zero octets counts as end of stream; otherwise the loop could spin without
    // progress.
    if (*n == 0) return base::unexpected(ReadError{ReadErrorKind::EndOfStream, "EOF"});
    // The clamp keeps from inside buf even if a reader reports more octets than it was offered.
    from += std::min(*n, buf.size() - from);
  }
  return from;
}

void traceOctets(std::string_view buf) {
  for (char c : buf) std::printf("%02X ", static_cast<uint8_t>(c));
}

// Room kept for reads while no element is in progress.
constexpr size_t idleReadSize = 16 * 1024;

// From this size on a buffer is mapped: the allocator keeps the freed blocks of
// a burst of large messages (its thresholds grow with them), the system does not.
constexpr size_t mappedFrom = 256 * 1024;

}  // namespace

base::Expected<PacketPtr, ReadError> ReadPacket(Reader& reader, size_t maxSize) {
  // The identifier and the first length octet are the least an element can have, so this read
  // takes nothing from the element that follows.
  std::string buf(2, '\0');
  if (auto r = readExactly(reader, buf, 0); !r) return base::unexpected(r.error());
  const uint8_t first = static_cast<uint8_t>(buf[1]);
  if (Debug) {
    std::printf("Read: datalen = %d len(buf) = %zu ", first, buf.size());
    traceOctets(buf);
    std::printf("\n");
  }
  if (first & 0x80) {
    // In the long form the low seven bits count the length octets that follow: 82 01 00 has two of
    // them and declares 256 content octets.
    const size_t lengthOctets = first & 0x7F;
    if (lengthOctets > 8) return base::unexpected(ReadError{ReadErrorKind::TooLarge, "more than 8 length octets"});
    buf.resize(2 + lengthOctets);
    if (auto r = readExactly(reader, buf, 2); !r) return base::unexpected(r.error());
  }
  const detail::Header h = detail::ParseHeader(reinterpret_cast<const uint8_t*>(buf.data()), buf.size());
  if (Debug && (first & 0x80)) {
    std::printf("Read: a = %d  idx = %zu  datalen = %llu  len(buf) = %zu", h.lengthOctets, h.headerSize,
                static_cast<unsigned long long>(h.contentLength), buf.size());
    traceOctets(buf);
    std::printf("\n");
  }
  // Has to come before the loop below, which makes room for the content.
  if (h.contentLength > maxSize) {
    return base::unexpected(ReadError{ReadErrorKind::TooLarge, "element length " + std::to_string(h.contentLength) +
                                                             " above the limit of " + std::to_string(maxSize)});
  }
  const size_t total = h.headerSize + static_cast<size_t>(h.contentLength);
  // Grow with the octets that actually arrive, never to a size only declared.
  while (buf.size() < total) {
    const size_t from = buf.size();
    // Each round at most doubles the buffer, or adds 16 KiB while it is small. For a total of
    // 100005 octets with a 5-octet header the sizes are 5, 16389, 32778, 65556 and 100005.
    buf.resize(std::min(total, from + std::max(from, idleReadSize)));
    if (auto r = readExactly(reader, buf, from); !r) return base::unexpected(r.error());
  }
  if (Debug) {
    std::printf("Read: len( buf ) = %zu  idx=%zu datalen=%llu idx+datalen=%zu\n", buf.size(), h.headerSize,
                static_cast<unsigned long long>(h.contentLength), total);
    traceOctets(buf);
  }
  return DecodePacket(buf);
}

PacketBuffer::PacketBuffer(size_t maxSize) : maxSize_(maxSize) {}

PacketBuffer::Block PacketBuffer::newBlock(size_t size) {
  // The size stored in the deleter later decides how the block is released, so it must be the size
  // allocated here, and both places must compare it with the same threshold.
  if (size < mappedFrom) return Block(new uint8_t[size], BlockRelease{size});
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return Block(static_cast<uint8_t*>(p), BlockRelease{size});
}

void PacketBuffer::BlockRelease::operator()(uint8_t* p) const {
  if (size < mappedFrom) {
    delete[] p;
  } else {
    munmap(p, size);
  }
}

std::span<const uint8_t> PacketBuffer::pending() const { return {buf_.get() + begin_, end_ - begin_}; }

std::span<uint8_t> PacketBuffer::PrepareRead() {
  if (begin_ == end_) {
    begin_ = end_ = 0;
  } else if (begin_ > 0) {
    // A forward copy is correct for these overlapping ranges because the destination starts before
    // the source. It overwrites octets that earlier views from TakeElement may point to.
    std::copy(buf_.get() + begin_, buf_.get() + end_, buf_.get());
    end_ -= begin_;
    begin_ = 0;
  }
  size_t want = idleReadSize;
  const Frame f = FrameElement(pending(), maxSize_);
  // f.size is 0 until the header is complete, so want then stays at the idle size. With 20000 of
  // 1000000 octets received, want becomes min(980000, 20000) = 20000.
  if (f.status == Frame::NeedMore && f.size > end_) {
    // Doubling keeps the buffer within twice what arrived, plus one idle read.
    want = std::max(want, std::min(f.size - end_, end_));
  }
  // begin_ is 0 by now, so end_ is the number of octets to keep. A block with enough free space is
  // reused, and the caller is offered all of that space, which can exceed want.
  if (capacity_ - end_ < want) {
    Block grown = newBlock(end_ + want);
    std::copy(buf_.get(), buf_.get() + end_, grown.get());
    buf_ = std::move(grown);
    capacity_ = end_ + want;
  }
  return {buf_.get() + end_, capacity_ - end_};
}

// n is the number of octets written at the start of the span from the last PrepareRead; the clamp
// keeps end_ within the block.
void PacketBuffer::CommitRead(size_t n) { end_ = std::min(capacity_, end_ + n); }

base::Expected<std::string_view, ReadError> PacketBuffer::takeFrame() {
  const std::span<const uint8_t> received = pending();
  const Frame f = FrameElement(received, maxSize_);
  switch (f.status) {
    // An empty view can stand for "not yet" because a complete element has at least two octets.
    case Frame::NeedMore: return std::string_view();
    case Frame::Invalid:
      return base::unexpected(ReadError{f.error, f.error == ReadErrorKind::TooLarge
                                               ? "element length above the limit of " + std::to_string(maxSize_)
                                               : std::string("malformed BER element")});
    case Frame::Complete: break;
  }
  return std::string_view(reinterpret_cast<const char*>(received.data()), f.size);
}

void PacketBuffer::consume(size_t n) {
  begin_ += n;
  if (begin_ == end_) begin_ = end_ = 0;
}

base::Expected<PacketPtr, ReadError> PacketBuffer::TakePacket() {
  auto frame = takeFrame();
  if (!frame) return base::unexpected(std::move(frame.error()));
  if (frame->empty()) return PacketPtr();
  auto p = DecodePacket(*frame);
  // A failed decode consumes nothing, so the same octets stay at the front and another call meets
  // them again.
  if (!p) return p;
  consume(frame->size());
  return p;
}

base::Expected<std::optional<Element>, ReadError> PacketBuffer::TakeElement() {
  auto frame = takeFrame();
  if (!frame) return base::unexpected(std::move(frame.error()));
  if (frame->empty()) return std::optional<Element>();
  auto e = ReadElement(*frame);
  if (!e) return base::unexpected(std::move(e.error()));
  // Only begin_ moves: the octets stay where they are until the next PrepareRead.
  consume(frame->size());
  return std::optional<Element>(*e);
}

void PacketBuffer::Append(std::span<const uint8_t> octets) {
  // One pass may offer less space than remains to be copied, but at least idleReadSize octets, so
  // the loop advances. The input must not lie in this buffer, since PrepareRead can move or free
  // its contents.
  while (!octets.empty()) {
    const std::span<uint8_t> into = PrepareRead();
    const size_t n = std::min(into.size(), octets.size());
    std::copy_n(octets.data(), n, into.data());
    CommitRead(n);
    octets = octets.subspan(n);
  }
}

base::Expected<std::optional<Element>, ReadError> PacketBuffer::TakeElementFrom(
    std::span<const uint8_t> arrived) {
  if (Empty()) {
    const Frame f = FrameElement(arrived, maxSize_);
    // The size must match exactly: octets after the element belong to the next one and have to be
    // buffered. If two elements arrive together, the first is returned and the second waits for a
    // later take.
    if (f.status == Frame::Complete && f.size == arrived.size()) {
      auto e = ReadElement(std::string_view(reinterpret_cast<const char*>(arrived.data()), arrived.size()));
      if (!e) return base::unexpected(std::move(e.error()));
      return std::optional<Element>(*e);
    }
  }
  Append(arrived);
  return TakeElement();
}

void PacketBuffer::ShrinkIfIdle() {
  // Any size: a server keeps thousands of idle connections, each should hold nothing.
  if (begin_ == end_) {
    // capacity_ has to drop to 0 with the block, or the next PrepareRead would offer space behind
    // a null pointer. A partly received element keeps its buffer.
    buf_.reset();
    capacity_ = begin_ = end_ = 0;
  }
}

}  // namespace ber
