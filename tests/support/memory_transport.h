#pragma once
// A Transport over octets held in memory, for tests and fuzzing: reads come from a
// fixed input (in chunks of a chosen size), writes are recorded one per message.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "ldap/server/transport.h"

namespace ldap {

class MemoryTransport final : public Transport {
 public:
  // chunk: the most octets one read returns (1 feeds the input octet by octet).
  explicit MemoryTransport(std::string input, size_t chunk = 4096);

  boost::asio::awaitable<boost::system::error_code> WaitReadable() override;
  boost::asio::awaitable<std::tuple<boost::system::error_code, size_t>> ReadSome(
      std::span<uint8_t> into) override;
  boost::asio::awaitable<boost::system::error_code> Write(std::string_view data) override;
  void Close() override { closed_ = true; }
  [[nodiscard]] std::string RemoteAddress() const override { return "memory"; }

  // Writes after the first `n` ones fail with broken_pipe.
  void FailWritesAfter(size_t n) { failAfter_ = n; }
  [[nodiscard]] const std::vector<std::string>& Writes() const { return writes_; }
  [[nodiscard]] bool Closed() const { return closed_; }
  // Octets of the input not yet read.
  [[nodiscard]] size_t Unread() const { return input_.size() - pos_; }

 private:
  std::string input_;
  size_t chunk_;
  size_t pos_ = 0;
  bool closed_ = false;
  std::optional<size_t> failAfter_;
  std::vector<std::string> writes_;
};

}  // namespace ldap
