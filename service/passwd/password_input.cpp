#include "service/passwd/password_input.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace veyrun::passwd {
namespace {

using result = base::Expected<std::string, std::string>;

// The terminal's settings while echo is off, put back by a signal too: a
// Ctrl-C at the prompt must not leave the shell without echo.
int ttyFd = -1;
struct termios savedTermios {};
constexpr int restoringSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};

void restoreTerminal() {
  if (ttyFd >= 0) (void)::tcsetattr(ttyFd, TCSAFLUSH, &savedTermios);
}

extern "C" void restoreAndReraise(int signal) {
  restoreTerminal();
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// Reads until `stopAtNewline` sees one or the input ends; one octet more than
// the bound tells "too long" from "exactly at it".
result readFrom(int fd, bool stopAtNewline) {
  std::string text;
  char c = 0;
  while (text.size() <= MaxPasswordBytes) {
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Forget(text);
      return tl::unexpected(std::string("cannot read the password: ") + std::strerror(errno));
    }
    if (n == 0 || (stopAtNewline && c == '\n')) break;
    text += c;
  }
  c = 0;
  if (!text.empty() && text.back() == '\n') {
    text.pop_back();
    if (!text.empty() && text.back() == '\r') text.pop_back();
  }
  if (text.size() > MaxPasswordBytes) {
    Forget(text);
    return tl::unexpected(std::string("the password is longer than 4096 octets"));
  }
  return text;
}

result promptWithoutEcho(int fd, std::string_view prompt) {
  struct termios quiet = savedTermios;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ECHONL;  // the Enter still moves to the next line
  // Echo off before the prompt: what is typed once the prompt shows is never
  // echoed nor discarded by the flush.
  if (::tcsetattr(fd, TCSAFLUSH, &quiet) != 0)
    return tl::unexpected(std::string("cannot turn off the terminal's echo: ") + std::strerror(errno));
  writeAll(fd, prompt);
  result line = readFrom(fd, true);
  restoreTerminal();
  return line;
}

result readFromTerminal(bool confirm) {
  int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0 || ::tcgetattr(fd, &savedTermios) != 0) {
    if (fd >= 0) ::close(fd);
    return tl::unexpected(std::string("no terminal to read the password from (use --stdin)"));
  }
  ttyFd = fd;
  for (int s : restoringSignals) std::signal(s, restoreAndReraise);
  result first = promptWithoutEcho(fd, "Password: ");
  if (first && confirm) {
    result again = promptWithoutEcho(fd, "Again: ");
    if (!again) {
      Forget(*first);
      first = again;
    } else if (*again != *first) {
      Forget(*first);
      first = tl::unexpected(std::string("the two passwords differ"));
    }
    if (again) Forget(*again);
  }
  for (int s : restoringSignals) std::signal(s, SIG_DFL);
  ttyFd = -1;
  ::close(fd);
  return first;
}

}  // namespace

result ReadPassword(PasswordSource source, bool confirm) {
  result password = source == PasswordSource::Terminal ? readFromTerminal(confirm) : readFrom(STDIN_FILENO, false);
  if (password && password->empty()) return tl::unexpected(std::string("the password is empty"));
  return password;
}

void Forget(std::string& password) {
  OPENSSL_cleanse(password.data(), password.size());
  password.clear();
}

}  // namespace veyrun::passwd
