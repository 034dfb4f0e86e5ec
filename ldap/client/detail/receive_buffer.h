#pragma once
// The reader's receive buffer: octets in, whole messages out, memory bounded by
// the largest element accepted.
#include <cstddef>
#include <string>

#include <boost/asio/buffer.hpp>

#include "ber/packet.h"
#include "ber/read.h"

namespace ldap {

class receiveBuffer {
 public:
  explicit receiveBuffer(size_t maxSize = ber::DefaultMaxElementSize) : maxSize_(maxSize) {}
  // Space for the next read.
  [[nodiscard]] boost::asio::mutable_buffer prepare();
  void commit(size_t n) { end_ += n; }
  // The next whole message (consumed), null when more octets are needed, or an
  // error when the octets can never become a valid element.
  [[nodiscard]] base::Expected<ber::PacketPtr, ber::ReadError> take();
  [[nodiscard]] bool empty() const { return begin_ == end_; }
  // Frees the memory of an empty buffer: an idle connection holds none.
  void release() {
    if (empty()) buf_ = std::string();
  }

 private:
  size_t maxSize_;
  std::string buf_;
  size_t begin_ = 0;
  size_t end_ = 0;
};

}  // namespace ldap
