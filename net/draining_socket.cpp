// The draining read (see draining_socket.h). The only file that uses Asio's
// internal operation interface; VEYRUN_PORTABLE_IO switches it off.
#include "net/draining_socket.h"

#include <utility>

#ifdef __linux__
#include <netinet/in.h>
#include <netinet/tcp.h>  // TCP_INQ
#include <sys/socket.h>
#endif

#include <boost/asio/async_result.hpp>
#include <boost/asio/version.hpp>

#include "net/use_tuple.h"

#if !defined(VEYRUN_PORTABLE_IO) && defined(BOOST_ASIO_HAS_EPOLL) && \
    !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT) && defined(TCP_INQ) && BOOST_ASIO_VERSION == 102600
// The code under this macro calls Asio's detail classes directly, so it is compiled for exactly
// one Asio version. With another version, or without epoll or TCP_INQ, the #else branch defines
// the same members through the public interface.
#define VEYRUN_DRAINING_READ 1
#include <cerrno>
#include <cstring>

#include <boost/asio/detail/bind_handler.hpp>
#include <boost/asio/detail/fenced_block.hpp>
#include <boost/asio/detail/handler_alloc_helpers.hpp>
#include <boost/asio/detail/handler_cont_helpers.hpp>
#include <boost/asio/detail/handler_work.hpp>
#include <boost/asio/detail/memory.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#endif

namespace net {

using boost::system::error_code;

DrainingSocket::DrainingSocket(boost::asio::ip::tcp::socket socket)
    : boost::asio::ip::tcp::socket(std::move(socket)) {
  // Set before the first read through this class, because leftNothing depends on the count this
  // option makes the kernel attach.
  CountWhatReadsLeave();
}

#ifdef VEYRUN_DRAINING_READ
namespace {

namespace asiod = boost::asio::detail;

// Asio's stream receive operation, but a read that left the socket empty reports
// it exhausted.
template <typename Handler, typename IoExecutor>
class drainingReceiveOp : public asiod::reactor_op {
 public:
  // Defines the nested ptr type, which owns the operation's memory, obtained through the handler's
  // allocator, and frees it unless released.
  BOOST_ASIO_DEFINE_HANDLER_PTR(drainingReceiveOp);

  drainingReceiveOp(asiod::socket_type socket, ReadTarget& target, Handler& handler,
                    const IoExecutor& executor)
      : asiod::reactor_op(error_code(), &drainingReceiveOp::perform, &drainingReceiveOp::complete),
        socket_(socket),
        target_(target),
        handler_(std::move(handler)),
        work_(handler_, executor) {}

  // The reactor calls this for each attempt. not_done keeps the operation queued until the socket
  // is readable again, done completes it, and done_and_exhausted also tells the reactor that
  // another immediate try would be pointless, so the next read waits for epoll instead of spending
  // a recvmsg on EAGAIN.
  static status perform(asiod::reactor_op* base) {
    auto* o = static_cast<drainingReceiveOp*>(base);
    const boost::asio::mutable_buffer into = o->target_.Space();
    iovec part{into.data(), into.size()};
    // Room for one int of ancillary data, aligned as the CMSG macros need; on 64-bit Linux, 16
    // octets of header and 4 of data are padded to 24.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t n;
    do {
      // Never blocks, whether or not the socket was made non-blocking.
      n = ::recvmsg(o->socket_, &message, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return not_done;
      o->ec_ = error_code(errno, boost::asio::error::get_system_category());
      return done;
    }
    o->bytes_transferred_ = static_cast<std::size_t>(n);
    // Zero octets means the peer closed its side, so the target is not told of any input and the
    // caller gets eof.
    if (n == 0) {
      o->ec_ = boost::asio::error::eof;
      return done_and_exhausted;
    }
    o->target_.Received(o->bytes_transferred_);
    // With 300 octets waiting and room for 256, 44 are left and the result is done, so the next
    // read tries at once; with 0 left it is done_and_exhausted.
    return leftNothing(message) ? done_and_exhausted : done;
  }

  // Without the count (TCP_INQ refused), as if something were left.
  static bool leftNothing(msghdr& message) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level != SOL_TCP || c->cmsg_type != TCP_CM_INQ) continue;
      int left = 0;
      // Copied out because CMSG_DATA promises no alignment suitable for an int.
      std::memcpy(&left, CMSG_DATA(c), sizeof left);
      return left == 0;
    }
    return false;
  }

  // As Asio's own operations complete: the memory goes back before the upcall.
  static void complete(void* owner, asiod::operation* base, const error_code&, std::size_t) {
    auto* o = static_cast<drainingReceiveOp*>(base);
    // p takes over the operation while its work, handler and results go to locals. p.h must then
    // point to the local handler, since reset destroys the operation's own one and still needs a
    // handler to free the memory through.
    ptr p = {asiod::addressof(o->handler_), o, o};
    asiod::handler_work<Handler, IoExecutor> work(std::move(o->work_));
    asiod::binder2<Handler, error_code, std::size_t> handler(o->handler_, o->ec_,
                                                             o->bytes_transferred_);
    p.h = asiod::addressof(handler.handler_);
    p.reset();
    // A null owner means the context is being destroyed: the operation is released without calling
    // the handler.
    if (owner) {
      asiod::fenced_block b(asiod::fenced_block::half);
      work.complete(handler, handler.handler_);
    }
  }

 private:
  asiod::socket_type socket_;
  ReadTarget& target_;
  Handler handler_;
  // Declared after handler_ because its initialiser reads handler_, and members are initialised in
  // declaration order.
  asiod::handler_work<Handler, IoExecutor> work_;
};

}  // namespace

void DrainingSocket::CountWhatReadsLeave() {
  const int on = 1;
  (void)::setsockopt(native_handle(), SOL_TCP, TCP_INQ, &on, sizeof on);
}

bool DrainingSocket::Draining() { return true; }

// A struct, not a lambda: it is built in the caller's co_await expression.
struct DrainingSocket::receiveInitiation {
  DrainingSocket* self;
  template <typename Handler>
  void operator()(Handler&& handler, ReadTarget* target) const {
    // The target travels as a pointer because Asio may store initiation arguments by value, and
    // the caller's own object must be filled.
    self->startReceive(std::forward<Handler>(handler), *target);
  }
};

template <typename Handler>
void DrainingSocket::startReceive(Handler&& handler, ReadTarget& target) {
  using Op = drainingReceiveOp<std::decay_t<Handler>, executor_type>;
  auto& impl = impl_.get_implementation();
  if (reactor_ == nullptr) {
    reactor_ = &boost::asio::use_service<asiod::reactor>(
        boost::asio::query(get_executor(), boost::asio::execution::context));
  }
  auto& reactor = *static_cast<asiod::reactor*>(reactor_);
  // Asked before the operation's constructor moves the handler away.
  const bool continuation = boost_asio_handler_cont_helpers::is_continuation(handler);
  typename Op::ptr p = {asiod::addressof(handler), Op::ptr::allocate(handler), nullptr};
  p.p = new (p.v) Op(impl.socket_, target, handler, get_executor());
  reactor.start_op(asiod::reactor::read_op, impl.socket_, impl.reactor_data_, p.p, continuation,
                   true);
  // The reactor owns the operation now; without this, p's destructor would free it while it is
  // queued or running.
  p.v = p.p = nullptr;
}

// Not a coroutine: a frame fewer to allocate for every read.
boost::asio::awaitable<std::tuple<error_code, std::size_t>> DrainingSocket::Receive(
    ReadTarget& target) {
  // The operation keeps only a reference to target, which must therefore outlive the awaited read.
  return boost::asio::async_initiate<decltype(useTuple), void(error_code, std::size_t)>(
      receiveInitiation{this}, useTuple, &target);
}

#else

void DrainingSocket::CountWhatReadsLeave() {}

bool DrainingSocket::Draining() { return false; }

// Waits for octets before it asks the target for room, which must not be held
// across a wait.
boost::asio::awaitable<std::tuple<error_code, std::size_t>> DrainingSocket::Receive(
    ReadTarget& target) {
  for (;;) {
    auto [waitError] = co_await async_wait(wait_read, useTuple);
    if (waitError) co_return std::tuple{waitError, std::size_t{0}};
    error_code ec;
    // Readiness may have passed by the time of the read; non-blocking mode turns that into
    // would_block and another wait, not a blocked thread.
    if (!non_blocking()) non_blocking(true, ec);
    const std::size_t n = ec ? 0 : read_some(target.Space(), ec);
    if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) continue;
    if (!ec) target.Received(n);
    co_return std::tuple{ec, n};
  }
}

#endif

}  // namespace net
