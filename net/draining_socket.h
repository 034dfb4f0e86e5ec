#pragma once
// A TCP socket whose reads tell the event loop when they emptied the socket.
//
// Asio's epoll reactor tries every read at once before it waits ("speculative"),
// unless the last operation of its kind reported the descriptor exhausted. Its
// socket reads report that only at the end of the stream, so a connection that
// answers a request and reads again makes one recv that finds nothing (EAGAIN)
// per request; waiting with async_wait instead costs an epoll_ctl per request.
// A short read alone does not show the socket empty: it may have taken the last
// octets and the end of the stream with them, which the next read reports and no
// further edge announces. With TCP_INQ each read says what it left behind, the
// end of the stream included; a read that left nothing is reported exhausted,
// and the next one waits for the descriptor's next edge without a system call.
// Octets that arrive meanwhile raise that edge, and an edge seen while no read
// was waiting makes the reactor try the next read at once again, so nothing is
// left unread. Reactors without this bookkeeping use the ordinary read, and so
// does any Asio but the one whose internals this was written against (1.26).
// There only, AsyncReceive also lets the caller pick the memory at the moment
// octets are there: a connection that waits need hold none.
#include <cstddef>
#include <utility>

#ifdef __linux__
#include <netinet/in.h>
#include <netinet/tcp.h>  // TCP_INQ
#include <sys/socket.h>
#endif

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/version.hpp>
#include <boost/system/error_code.hpp>

#if defined(BOOST_ASIO_HAS_EPOLL) && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT) && \
    defined(TCP_INQ) && BOOST_ASIO_VERSION == 102600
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
#include <boost/asio/detail/socket_ops.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#endif

namespace net {

#ifdef VEYRUN_DRAINING_READ
namespace detail {

namespace asiod = boost::asio::detail;

// Where a read puts its octets: Space() is the room for one read, Received(n)
// is told the octets it took. Both are called inside the read, which the event
// loop may perform on any of its threads, before the read's completion runs.
struct intoBuffer {
  boost::asio::mutable_buffer into;
  [[nodiscard]] boost::asio::mutable_buffer Space() const { return into; }
  void Received(std::size_t) const {}
};

// Asio's stream receive operation, but a read that left the socket empty reports
// it exhausted.
template <typename Target, typename Handler, typename IoExecutor>
class drainingReceiveOp : public asiod::reactor_op {
 public:
  BOOST_ASIO_DEFINE_HANDLER_PTR(drainingReceiveOp);

  drainingReceiveOp(asiod::socket_type socket, Target target, Handler& handler,
                    const IoExecutor& executor)
      : asiod::reactor_op(boost::system::error_code(), &drainingReceiveOp::perform,
                          &drainingReceiveOp::complete),
        socket_(socket),
        target_(std::move(target)),
        handler_(std::move(handler)),
        work_(handler_, executor) {}

  static status perform(asiod::reactor_op* base) {
    auto* o = static_cast<drainingReceiveOp*>(base);
    const boost::asio::mutable_buffer into = o->target_.Space();
    iovec part{into.data(), into.size()};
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
      o->ec_ = boost::system::error_code(errno, boost::asio::error::get_system_category());
      return done;
    }
    o->bytes_transferred_ = static_cast<std::size_t>(n);
    if (n == 0) {
      o->ec_ = boost::asio::error::eof;
      return done_and_exhausted;
    }
    o->target_.Received(o->bytes_transferred_);
    return leftNothing(message) ? done_and_exhausted : done;
  }

  // Without the count (TCP_INQ refused), as if something were left.
  static bool leftNothing(msghdr& message) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level != SOL_TCP || c->cmsg_type != TCP_CM_INQ) continue;
      int left = 0;
      std::memcpy(&left, CMSG_DATA(c), sizeof left);
      return left == 0;
    }
    return false;
  }

  // As Asio's own operations complete: the memory goes back before the upcall.
  static void complete(void* owner, asiod::operation* base, const boost::system::error_code&,
                       std::size_t) {
    auto* o = static_cast<drainingReceiveOp*>(base);
    ptr p = {asiod::addressof(o->handler_), o, o};
    asiod::handler_work<Handler, IoExecutor> work(std::move(o->work_));
    asiod::binder2<Handler, boost::system::error_code, std::size_t> handler(
        o->handler_, o->ec_, o->bytes_transferred_);
    p.h = asiod::addressof(handler.handler_);
    p.reset();
    if (owner) {
      asiod::fenced_block b(asiod::fenced_block::half);
      work.complete(handler, handler.handler_);
    }
  }

 private:
  asiod::socket_type socket_;
  Target target_;
  Handler handler_;
  asiod::handler_work<Handler, IoExecutor> work_;
};

}  // namespace detail
#endif

class DrainingSocket : public boost::asio::ip::tcp::socket {
 public:
  explicit DrainingSocket(const executor_type& executor) : boost::asio::ip::tcp::socket(executor) {}
  explicit DrainingSocket(boost::asio::ip::tcp::socket socket)
      : boost::asio::ip::tcp::socket(std::move(socket)) {
    CountWhatReadsLeave();
  }

  // Once the socket is open: each read then says what it left behind. Refused
  // (a kernel before 4.18, a socket that is not TCP), reads carry no count and
  // never report exhaustion.
  void CountWhatReadsLeave() {
#ifdef VEYRUN_DRAINING_READ
    const int on = 1;
    (void)::setsockopt(native_handle(), SOL_TCP, TCP_INQ, &on, sizeof on);
#endif
  }

  // As async_read_some; closing the socket is the way to cancel it.
  template <typename Token>
  auto AsyncReadSome(boost::asio::mutable_buffer into, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        initiation{this}, token, into);
  }

#ifdef VEYRUN_DRAINING_READ
  // One read into target.Space(), which must not be empty (reading nothing is
  // the end of the stream), then target.Received(n) with what it took, both
  // inside the read (see detail::intoBuffer); completes with that count. Works
  // on a blocking socket too. Closing the socket is the way to cancel it.
  template <typename Target, typename Token>
  auto AsyncReceive(Target target, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        receiveInitiation<Target>{this}, token, std::move(target));
  }
#endif

 private:
  // Structs, not lambdas: they are built in the caller's co_await expression.
  struct initiation {
    DrainingSocket* self;
    template <typename Handler>
    void operator()(Handler&& handler, boost::asio::mutable_buffer into) const {
      self->start(std::forward<Handler>(handler), into);
    }
  };

  template <typename Handler>
  void start(Handler&& handler, boost::asio::mutable_buffer into) {
#ifdef VEYRUN_DRAINING_READ
    auto& impl = impl_.get_implementation();
    // The ordinary read completes empty buffers at once and first switches a
    // blocking socket to non-blocking mode.
    if (into.size() == 0 || (impl.state_ & detail::asiod::socket_ops::non_blocking) == 0) {
      async_read_some(into, std::forward<Handler>(handler));
      return;
    }
    startDraining(std::forward<Handler>(handler), detail::intoBuffer{into});
#else
    async_read_some(into, std::forward<Handler>(handler));
#endif
  }

#ifdef VEYRUN_DRAINING_READ
  template <typename Target>
  struct receiveInitiation {
    DrainingSocket* self;
    template <typename Handler>
    void operator()(Handler&& handler, Target target) const {
      self->startDraining(std::forward<Handler>(handler), std::move(target));
    }
  };

  template <typename Handler, typename Target>
  void startDraining(Handler&& handler, Target target) {
    using Op = detail::drainingReceiveOp<Target, std::decay_t<Handler>, executor_type>;
    auto& impl = impl_.get_implementation();
    // Looked up once: the lookup searches the context's services by type, which
    // costs as much as the rest of the read's start.
    if (reactor_ == nullptr) {
      reactor_ = &boost::asio::use_service<detail::asiod::reactor>(
          boost::asio::query(get_executor(), boost::asio::execution::context));
    }
    const bool continuation = boost_asio_handler_cont_helpers::is_continuation(handler);
    typename Op::ptr p = {detail::asiod::addressof(handler), Op::ptr::allocate(handler), nullptr};
    p.p = new (p.v) Op(impl.socket_, std::move(target), handler, get_executor());
    reactor_->start_op(detail::asiod::reactor::read_op, impl.socket_, impl.reactor_data_, p.p,
                       continuation, true);
    p.v = p.p = nullptr;
  }

  detail::asiod::reactor* reactor_ = nullptr;
#endif
};

}  // namespace net
