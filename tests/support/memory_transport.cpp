/*
 * Serves reads from one string, moving a position forward to its end, and appends each successful
 * write to a list. No operation suspends, so a caller never waits on it.
 */
#include "tests/support/memory_transport.h"

#include <algorithm>
#include <cstring>

#include <boost/asio/error.hpp>

namespace ldap {

// A chunk of 0 becomes 1, as reads would otherwise return 0 octets without an error and never
// reach the end.
MemoryTransport::MemoryTransport(std::string input, size_t chunk)
    : input_(std::move(input)), chunk_(std::max<size_t>(chunk, 1)) {}

boost::asio::awaitable<boost::system::error_code> MemoryTransport::WaitReadable() {
  co_return boost::system::error_code{};
}

boost::asio::awaitable<std::tuple<boost::system::error_code, size_t>> MemoryTransport::ReadSome(
    std::span<uint8_t> into) {
  if (closed_)
    co_return std::tuple{boost::system::error_code(boost::asio::error::bad_descriptor), size_t{0}};
  if (pos_ == input_.size())
    co_return std::tuple{boost::system::error_code(boost::asio::error::eof), size_t{0}};
  size_t n = std::min({into.size(), chunk_, input_.size() - pos_});
  std::memcpy(into.data(), input_.data() + pos_, n);
  pos_ += n;
  co_return std::tuple{boost::system::error_code{}, n};
}

boost::asio::awaitable<boost::system::error_code> MemoryTransport::Write(std::string_view data) {
  // With a limit of 2, two writes are recorded and the third fails without being recorded.
  if (closed_ || (failAfter_ && writes_.size() >= *failAfter_))
    co_return boost::system::error_code(boost::asio::error::broken_pipe);
  writes_.emplace_back(data);
  co_return boost::system::error_code{};
}

}  // namespace ldap
