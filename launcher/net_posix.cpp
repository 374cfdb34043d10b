// The POSIX bodies of the platform seam for the network: one loopback connection with a
// deadline on every step.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <string>

#include "net.h"
#include "posix_internal.h"

namespace quenmark {
namespace platform {

namespace {

#if !defined(SOCK_CLOEXEC)
// Used where socket() can't set these flags itself, so they follow in separate calls. The current
// status flags are read first, so that O_NONBLOCK is added to them and replaces none.
void setCloexecNonblock(int descriptor) {
  ::fcntl(descriptor, F_SETFD, FD_CLOEXEC);
  ::fcntl(descriptor, F_SETFL, ::fcntl(descriptor, F_GETFL) | O_NONBLOCK);
}
#endif

// Why a wait for the socket ended without it being ready: the deadline, or poll's error.
Error waitFailed(Clock::time_point deadline) {
  // The clock decides: once the deadline has passed the answer is ETIMEDOUT, whatever errno holds.
  // Before it, errno must still be the one the failed wait left, so call this straight after
  // pollUntil.
  return errnoError(Clock::now() >= deadline ? ETIMEDOUT : errno);
}

}  // namespace

Result<Socket> connectTcp(const std::string& address, int port, Clock::time_point deadline) {
  // Large and aligned enough for either family. Zeroed, so the IPv6 fields not set below, such as
  // the scope id, go to connect as 0.
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = AF_INET;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof *v4;
  } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    family = AF_INET6;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof *v6;
  } else {
    return Error{0, "not an address literal: " + address};
  }
#if defined(SOCK_CLOEXEC)
  // Close-on-exec from the start: another thread may start a program at any moment.
  Socket socket(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd(socket) < 0) return errnoError(errno);
#else
  Socket socket(::socket(family, SOCK_STREAM, 0));
  if (fd(socket) < 0) return errnoError(errno);
  setCloexecNonblock(fd(socket));
#endif
#if defined(SO_NOSIGPIPE)
  int on = 1;
  ::setsockopt(fd(socket), SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
  // A non-blocking connect may finish at once or go on in the background. After EINTR it also goes
  // on, so both cases wait for the socket to become writable instead of calling connect again.
  if (::connect(fd(socket), reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) return errnoError(errno);
    if (!pollUntil(fd(socket), POLLOUT, deadline)) return waitFailed(deadline);
    // Writable means only that the attempt is over. SO_ERROR tells how: 0 for connected, or an
    // error such as ECONNREFUSED.
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd(socket), SOL_SOCKET, SO_ERROR, &error, &size) != 0) {
      return errnoError(errno);
    }
    if (error != 0) return errnoError(error);
  }
  return socket;
}

Result<void> sendAll(const Socket& socket, std::string_view bytes, Clock::time_point deadline) {
#if defined(MSG_NOSIGNAL)
  constexpr int kFlags = MSG_NOSIGNAL;
#else
  constexpr int kFlags = 0;
#endif
  // One send may take only part: of 100 bytes with 60 taken, the next round sends the last 40. The
  // deadline matters only when the socket's buffer is full.
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd(socket), bytes.data(), bytes.size(), kFlags);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!pollUntil(fd(socket), POLLOUT, deadline)) return waitFailed(deadline);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return errnoError(n < 0 ? errno : EPIPE);
    }
  }
  return {};
}

Result<std::size_t> receiveSome(const Socket& socket, char* buffer, std::size_t size,
                                Clock::time_point deadline) {
  for (;;) {
    if (!pollUntil(fd(socket), POLLIN, deadline)) return waitFailed(deadline);
    const ssize_t n = ::recv(fd(socket), buffer, size, 0);
    // Zero is a success here and means the peer closed its side, so a caller reading in a loop
    // must stop on it.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return errnoError(errno);
  }
}

}  // namespace platform
}  // namespace quenmark
