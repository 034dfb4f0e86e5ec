#pragma once
// A TCP socket whose reads tell the event loop when they emptied the socket.
//
// Asio's epoll reactor tries every read at once before it waits ("speculative"),
// unless the last operation of its kind reported the descriptor exhausted. Its
// socket reads report that only at the end of the stream, so a connection that
// answers a request and reads again makes one recv that finds nothing (EAGAIN)
// per request; waiting with async_wait instead costs an epoll_ctl per request.
// With TCP_INQ each read says what it left behind, the end of the stream
// included; a read that left nothing is reported exhausted, and the next one
// waits for the descriptor's next edge without a system call.
//
// That fast path works on Asio's internal operation interface, and only
// draining_socket.cpp sees it. Builds with VEYRUN_PORTABLE_IO, reactors
// without this bookkeeping and any Asio but the one it was written against
// take the portable path: a wait for readability, then one read.
#include <cstddef>
#include <tuple>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace net {

// Where a read puts its octets, chosen once they are there: Space() is the room
// for one read (never empty), Received(n) is told what the read took. The fast
// path calls both inside the read, which the event loop may perform on any of
// its threads, before the read's completion runs; nothing may wait in between.
class ReadTarget {
 public:
  [[nodiscard]] virtual boost::asio::mutable_buffer Space() = 0;
  virtual void Received(std::size_t n) = 0;

 protected:
  ~ReadTarget() = default;
};

class DrainingSocket : public boost::asio::ip::tcp::socket {
 public:
  explicit DrainingSocket(const executor_type& executor) : boost::asio::ip::tcp::socket(executor) {}
  explicit DrainingSocket(boost::asio::ip::tcp::socket socket);

  // Once the socket is open: each read then says what it left behind. Refused
  // (a kernel before 4.18, a socket that is not TCP), reads carry no count and
  // never report exhaustion.
  void CountWhatReadsLeave();

  // One read into target.Space() once octets are there, then target.Received(n);
  // completes with that count (the end of the stream: eof). Works on a blocking
  // socket too. Closing the socket is the way to cancel it.
  [[nodiscard]] boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> Receive(
      ReadTarget& target);

  // Whether this build reads the fast way.
  [[nodiscard]] static bool Draining();

 private:
  struct receiveInitiation;
  template <typename Handler>
  void startReceive(Handler&& handler, ReadTarget& target);  // the fast path's
  // The fast path's event loop, looked up by the first read: the lookup searches
  // the context's services by type, which costs as much as the rest of a read's
  // start. Opaque here, as its type is internal to Asio.
  void* reactor_ = nullptr;
};

}  // namespace net
