#pragma once
// The reader's receive buffer: octets in, whole messages out, memory bounded by
// the largest element accepted. It holds memory only from the arrival of octets
// until they are all taken, and while a message is split across reads (or a TLS
// stream is read into it): a plain stream is read into the thread's scratch
// space, and only what was read is kept.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>

#include "ber/read.h"
#include "net/draining_socket.h"

namespace ldap {

class receiveBuffer {
 public:
  explicit receiveBuffer(size_t maxSize = ber::DefaultMaxElementSize) : maxSize_(maxSize) {}
  // Space for the next read into the buffer itself.
  [[nodiscard]] boost::asio::mutable_buffer prepare();
  void commit(size_t n) { end_ += n; }
  // Octets received and not yet taken.
  [[nodiscard]] std::string_view held() const { return {buf_.data() + begin_, end_ - begin_}; }
  void consume(size_t n) { begin_ += n; }
  // Keeps octets that were read elsewhere (a scratch read).
  void append(std::string_view octets);
  [[nodiscard]] bool empty() const { return begin_ == end_; }
  // Frees the memory of an empty buffer: an idle connection holds none.
  void release() {
    if (empty()) {
      buf_ = std::string();
      begin_ = end_ = 0;
    }
  }
  [[nodiscard]] size_t maxSize() const { return maxSize_; }
  // Octets of memory held: none once released.
  [[nodiscard]] size_t memoryHeld() const { return buf_.size(); }

 private:
  size_t maxSize_;
  std::string buf_;
  size_t begin_ = 0;
  size_t end_ = 0;
};

// The next whole message at the front of `octets` (its octets, a view into them),
// an empty view when more octets are needed, or an error when they can never
// become a valid element within maxSize.
[[nodiscard]] base::Expected<std::string_view, ber::ReadError> frameMessage(std::string_view octets,
                                                                           size_t maxSize);

// Space for one synchronous read on this thread; its contents last until the
// next call on the same thread, so nothing may wait while it is in use.
[[nodiscard]] std::span<char> scratchSpace();

// The room of the reader's reads (net::Stream::Receive): the scratch space of
// the thread that performs the read, whose octets go into the buffer within the
// read, as the event loop may perform other connections' reads on that thread
// before this one's completion runs.
class scratchReceiver final : public net::ReadTarget {
 public:
  explicit scratchReceiver(receiveBuffer* buffer) : buffer_(buffer) {}
  [[nodiscard]] boost::asio::mutable_buffer Space() override;
  void Received(size_t n) override;

 private:
  receiveBuffer* buffer_;
};

}  // namespace ldap
