#include <algorithm>
#include <new>

#include <sys/mman.h>

#include "ber/detail/header.h"
#include "ber/read.h"

namespace ber {

namespace {

// Room kept for reads while no element is in progress.
constexpr size_t idleReadSize = 16 * 1024;

// From this size on a buffer is mapped: the allocator keeps the freed blocks of
// a burst of large messages (its thresholds grow with them), the system does not.
constexpr size_t mappedFrom = 256 * 1024;

}  // namespace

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
