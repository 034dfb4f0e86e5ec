// The readiness datagram, received on a socket of the test's own.
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "service/program/notify.h"
#include "tests/support/temp_dir.h"

namespace veyrun {
namespace {

// A bound datagram socket; name "@..." is abstract (Linux only).
class notifyListener {
 public:
  // The name must not be empty and must fit in sun_path, because front() and memcpy rely on both.
  explicit notifyListener(const std::string& name) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, name.data(), name.size());
    if (name.front() == '@') addr.sun_path[0] = '\0';
    // The length counts only the bytes of the name. In an abstract name each byte is significant,
    // so passing sizeof addr would bind a different name, padded with zeros.
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr),
                    static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size())) == 0;
    // A datagram that never comes then fails the test after five seconds instead of blocking it.
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~notifyListener() { ::close(fd_); }
  bool Bound() const { return bound_; }
  std::string Receive() {
    char buf[512];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

TEST(Notify, SendsOneDatagramToAPathOrAnAbstractName) {
  testsupport::TempDir dir;
  std::vector<std::string> names = {(dir.Path() / "notify").string()};
#ifdef __linux__
  names.push_back("@veyrun-notify-test-" + std::to_string(::getpid()));
#endif
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    notifyListener listener(name);
    ASSERT_TRUE(listener.Bound());
    EXPECT_TRUE(SendNotify(name, "READY=1"));
    EXPECT_EQ(listener.Receive(), "READY=1");
  }
}

TEST(Notify, ReportsAnUnreachableOrImpossibleSocket) {
  testsupport::TempDir dir;
  // In turn: a path where nothing listens, a name longer than sun_path can hold, and an empty
  // name.
  for (const std::string& socket : {(dir.Path() / "nobody").string(), std::string(200, 'x'), std::string()}) {
    auto sent = SendNotify(socket, "READY=1");
    ASSERT_FALSE(sent) << socket;
    EXPECT_FALSE(sent.error().empty());
  }
}

TEST(Notify, ReloadingCarriesTheMonotonicTime) {
  const std::string state = ReloadingState();
  EXPECT_TRUE(state.starts_with("RELOADING=1\nMONOTONIC_USEC=")) << state;
  // "RELOADING=1\n" takes up indices 0 to 11, so a search from 12 skips the '=' at 9 and finds the
  // one before the number.
  EXPECT_GT(std::stoull(state.substr(state.find('=', 12) + 1)), 0u);
}

}  // namespace
}  // namespace veyrun
