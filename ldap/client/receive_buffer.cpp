#include "ldap/client/detail/receive_buffer.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>

namespace ldap {

namespace {
// Read size; small enough to keep idle connections cheap.
constexpr size_t readChunk = 16 * 1024;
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

base::Expected<ber::PacketPtr, ber::ReadError> receiveBuffer::take() {
  std::span<const uint8_t> received(reinterpret_cast<const uint8_t*>(buf_.data()) + begin_,
                                    end_ - begin_);
  ber::Frame frame = ber::FrameElement(received, maxSize_);
  switch (frame.status) {
    case ber::Frame::NeedMore:
      return ber::PacketPtr{};
    case ber::Frame::Invalid:
      return base::unexpected(ber::ReadError{
          frame.error, frame.error == ber::ReadErrorKind::TooLarge ? "ber: element too large"
                                                                   : "ber: malformed element"});
    case ber::Frame::Complete:
      break;
  }
  auto packet = ber::DecodePacket(std::string_view(buf_.data() + begin_, frame.size));
  begin_ += frame.size;
  return packet;
}

}  // namespace ldap
