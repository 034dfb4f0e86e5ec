#include "net/detail/socket_bio.h"

#include <openssl/bio.h>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace net::detail {

namespace {

// Writes that never raise SIGPIPE: OpenSSL's own socket BIO uses write(2),
// which kills the process when a peer has gone. (On macOS asio sets
// SO_NOSIGPIPE on its sockets instead.)
#ifdef MSG_NOSIGNAL
constexpr int sendFlags = MSG_NOSIGNAL;
#else
constexpr int sendFlags = 0;
#endif

// The descriptor is looked up at every call: once the socket is closed it reads
// as invalid, so a late call can never reach a descriptor number the system has
// since given to another connection.
int socketOf(BIO* b) {
  return static_cast<int>(static_cast<TlsInput*>(BIO_get_data(b))->socket.native_handle());
}

int bioWrite(BIO* b, const char* data, int size) {
  BIO_clear_retry_flags(b);
  ssize_t n = ::send(socketOf(b), data, static_cast<size_t>(size), sendFlags | MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(b);
  return static_cast<int>(n);
}

int bioRead(BIO* b, char* data, int size) {
  BIO_clear_retry_flags(b);
  auto* input = static_cast<TlsInput*>(BIO_get_data(b));
  if (input->Pending()) {
    size_t n = std::min(static_cast<size_t>(size), input->end - input->begin);
    std::memcpy(data, input->staged.data() + input->begin, n);
    input->begin += n;
    return static_cast<int>(n);
  }
  ssize_t n = ::recv(socketOf(b), data, static_cast<size_t>(size), MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(b);
  return static_cast<int>(n);
}

long bioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int bioCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

}  // namespace

bio_st* NewSocketBIO(TlsInput& input) {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                 "veyrun socket");
    BIO_meth_set_write(m, bioWrite);
    BIO_meth_set_read(m, bioRead);
    BIO_meth_set_ctrl(m, bioCtrl);
    BIO_meth_set_create(m, bioCreate);
    return m;
  }();
  BIO* bio = BIO_new(method);
  if (bio != nullptr) BIO_set_data(bio, &input);
  return bio;
}

}  // namespace net::detail
