#include "ldap/client/detail/receive_buffer.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

namespace ldap {

namespace {
// Read size; small enough to keep a connection that is between messages cheap.
constexpr size_t readChunk = 16 * 1024;
// One per thread, shared by every connection read there.
constexpr size_t scratchSize = 64 * 1024;
}  // namespace

boost::asio::mutable_buffer receiveBuffer::prepare() {
  if (begin_ == end_) {
    begin_ = end_ = 0;
    if (buf_.size() > 4 * readChunk) {
      buf_.resize(readChunk);
      buf_.shrink_to_fit();
    }
  } else if (begin_ > 0 && buf_.size() - end_ < readChunk) {
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  // Only a partial element stays buffered between reads, and the framer refuses
  // one declared above maxSize_, so this growth is bounded.
  if (buf_.size() - end_ < readChunk) buf_.resize(std::max(buf_.size() * 2, end_ + readChunk));
  return boost::asio::buffer(buf_.data() + end_, buf_.size() - end_);
}

void receiveBuffer::append(std::string_view octets) {
  if (buf_.empty()) {
    // Just what arrived: usually whole messages, all taken before the next read.
    buf_.assign(octets);
    begin_ = 0;
    end_ = buf_.size();
    return;
  }
  while (!octets.empty()) {
    auto space = prepare();
    const size_t n = std::min(space.size(), octets.size());
    std::memcpy(space.data(), octets.data(), n);
    commit(n);
    octets.remove_prefix(n);
  }
}

base::Expected<std::string_view, ber::ReadError> frameMessage(std::string_view octets, size_t maxSize) {
  std::span<const uint8_t> received(reinterpret_cast<const uint8_t*>(octets.data()), octets.size());
  ber::Frame frame = ber::FrameElement(received, maxSize);
  switch (frame.status) {
    case ber::Frame::NeedMore:
      return std::string_view{};
    case ber::Frame::Invalid:
      return base::unexpected(ber::ReadError{
          frame.error, frame.error == ber::ReadErrorKind::TooLarge ? "ber: element too large"
                                                                   : "ber: malformed element"});
    case ber::Frame::Complete:
      break;
  }
  return octets.substr(0, frame.size);
}

std::span<char> scratchSpace() {
  thread_local std::unique_ptr<char[]> space(new char[scratchSize]);
  return {space.get(), scratchSize};
}

boost::asio::mutable_buffer scratchReceiver::Space() {
  std::span<char> scratch = scratchSpace();
  return boost::asio::buffer(scratch.data(), scratch.size());
}

void scratchReceiver::Received(size_t n) { buffer_->append(std::string_view(scratchSpace().data(), n)); }

}  // namespace ldap
