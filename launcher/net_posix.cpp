// The POSIX bodies of the platform seam for the network: one loopback connection with a
// deadline on every step, and the kernel's tables of listening sockets with their owners.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#if defined(__linux__)
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#endif

#include "posix_internal.h"

namespace quenmark {
namespace platform {

namespace {

#if !defined(SOCK_CLOEXEC)
void setCloexecNonblock(int descriptor) {
  ::fcntl(descriptor, F_SETFD, FD_CLOEXEC);
  ::fcntl(descriptor, F_SETFL, ::fcntl(descriptor, F_GETFL) | O_NONBLOCK);
}
#endif

}  // namespace

#if defined(__linux__)
// The uids of one family's listening TCP sockets that take connections to 127.0.0.1 on the
// port, from the kernel's socket diagnostics. Only the table of listening sockets is walked:
// microseconds, where reading /proc/net/tcp walks every bucket of the connection table and
// costs about a millisecond even on an idle machine. Nothing unless the whole dump came.
std::optional<std::vector<unsigned>> diagnosedListenerUids(int family, int port) {
  const Handle s(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!s.valid()) return std::nullopt;
  const timeval limit{0, 200 * 1000};  // the kernel answers at once; never hang on it
  ::setsockopt(fd(s), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  message.request.sdiag_family = static_cast<std::uint8_t>(family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = 1u << 10;  // TCP_LISTEN
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd(s), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0) {
    return std::nullopt;
  }
  std::vector<unsigned> uids;
  // The kernel fills no dump datagram past 32 KiB; one cut short anyway (MSG_TRUNC) fails.
  alignas(nlmsghdr) char buffer[32768];
  for (;;) {
    sockaddr_nl from{};
    iovec part{buffer, sizeof buffer};
    msghdr received{};
    received.msg_name = &from;
    received.msg_namelen = sizeof from;
    received.msg_iov = &part;
    received.msg_iovlen = 1;
    const ssize_t n = ::recvmsg(fd(s), &received, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || (received.msg_flags & MSG_TRUNC) != 0) return std::nullopt;
    // Only the kernel's own datagrams: any process may send to a netlink socket's address.
    if (from.nl_family != AF_NETLINK || from.nl_pid != 0) continue;
    DiagnosticsPart got =
        readDiagnostics(std::string_view(buffer, static_cast<std::size_t>(n)), port);
    if (got.state == DiagnosticsPart::State::failed) return std::nullopt;
    uids.insert(uids.end(), got.uids.begin(), got.uids.end());
    if (got.state == DiagnosticsPart::State::done) return uids;
  }
}

// The listeners of one /proc/net table as text; nothing when it cannot be read. These are
// this network namespace's tables at fixed paths nobody else controls.
std::optional<std::vector<unsigned>> tabledListenerUids(const char* path, bool ipv6, int port) {
  const Handle table(::open(path, O_RDONLY | O_CLOEXEC));
  if (!table.valid()) return std::nullopt;
  std::string text;
  char buffer[16384];
  ssize_t n;
  while ((n = ::read(fd(table), buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
  }
  if (n < 0) return std::nullopt;
  return listenerUids(text, ipv6, port);
}
#endif

std::optional<ListenerTable> loopbackListeners(int port) {
#if defined(__linux__)
  ListenerTable table;
  const auto add = [&](const std::vector<unsigned>& uids) {
    for (unsigned uid : uids)
      table.listeners.push_back({"uid " + std::to_string(uid), uid == ::geteuid()});
  };
  // Each family from the diagnostics where they answer in full, else from its /proc table.
  // Only both dumps complete make the table complete: /proc may leave sockets out.
  bool read = false;
  bool complete = true;
  for (const auto& [family, path] :
       {std::pair{AF_INET, "/proc/net/tcp"}, std::pair{AF_INET6, "/proc/net/tcp6"}}) {
    std::optional<std::vector<unsigned>> uids = diagnosedListenerUids(family, port);
    if (!uids) {
      complete = false;
      uids = tabledListenerUids(path, family == AF_INET6, port);
    }
    if (!uids) continue;  // for IPv6: none on a system without it
    read = true;
    add(*uids);
  }
  if (!read) return std::nullopt;
  table.complete = complete;
  return table;
#else
  (void)port;  // no table to tell a listener's owner by
  return std::nullopt;
#endif
}

Socket connectTcp(const std::string& address, int port, Clock::time_point deadline) {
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
    return {};
  }
#if defined(SOCK_CLOEXEC)
  // Close-on-exec from the start: another thread may start a program at any moment.
  Socket socket(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd(socket) < 0) return {};
#else
  Socket socket(::socket(family, SOCK_STREAM, 0));
  if (fd(socket) < 0) return {};
  setCloexecNonblock(fd(socket));
#endif
#if defined(SO_NOSIGPIPE)
  int on = 1;
  ::setsockopt(fd(socket), SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
  if (::connect(fd(socket), reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) return {};
    if (!pollUntil(fd(socket), POLLOUT, deadline)) return {};
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd(socket), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
      return {};
    }
  }
  return socket;
}

bool sendAll(const Socket& socket, std::string_view bytes, Clock::time_point deadline) {
#if defined(MSG_NOSIGNAL)
  constexpr int kFlags = MSG_NOSIGNAL;
#else
  constexpr int kFlags = 0;
#endif
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd(socket), bytes.data(), bytes.size(), kFlags);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!pollUntil(fd(socket), POLLOUT, deadline)) return false;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

long receiveSome(const Socket& socket, char* buffer, std::size_t size, Clock::time_point deadline) {
  for (;;) {
    if (!pollUntil(fd(socket), POLLIN, deadline)) return -1;
    const ssize_t n = ::recv(fd(socket), buffer, size, 0);
    if (n >= 0) return static_cast<long>(n);
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
  }
}

}  // namespace platform
}  // namespace quenmark
