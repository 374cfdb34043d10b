// The Windows bodies of the platform seam for the network: one loopback connection with a
// deadline on every step.
#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "net.h"
#include "windows_internal.h"

namespace quenmark {
namespace platform {

namespace {

bool isLoopback(const std::string& address) {
  return address.rfind("127.", 0) == 0 || address == "::1";
}

// Waits until the socket is ready for the operation or the deadline passes.
bool selectUntil(SOCKET s, bool write, Clock::time_point deadline) {
  // The time left is worked out anew each round, so repeated waits together still end at the one
  // deadline.
  for (;;) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return false;
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
    // Splits the microseconds into the two fields: 2.5 s left is 2500000, giving 2 seconds and
    // 500000 microseconds.
    timeval tv{static_cast<long>(us / 1000000), static_cast<long>(us % 1000000)};
    fd_set ready, failed;
    FD_ZERO(&ready);
    FD_ZERO(&failed);
    FD_SET(s, &ready);
    // Winsock reports a failed non-blocking connect in the except set, not the write set. Without
    // this entry a refused connection would look like silence until the deadline.
    FD_SET(s, &failed);
    // Winsock ignores the first argument. The socket goes in the read or the write set, never
    // both, and the other set is null.
    const int r = select(0, write ? nullptr : &ready, write ? &ready : nullptr, &failed, &tv);
    if (r < 0) return false;
    // A timeout isn't the answer yet: the check at the top of the loop decides whether the
    // deadline has really passed.
    if (r == 0) continue;
    return !FD_ISSET(s, &failed);
  }
}

// Why a wait for the socket ended without it being ready: the deadline, the socket's own
// error (a refused connection), or select's.
Error waitFailed(SOCKET s, Clock::time_point deadline) {
  // The deadline comes first, so a wait that ran out reports WSAETIMEDOUT even if the socket has
  // an error of its own. The thread's last error is the fallback when the socket has none pending.
  if (Clock::now() >= deadline) return windowsError(WSAETIMEDOUT);
  int error = 0;
  int size = sizeof error;
  if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) == 0 &&
      error != 0) {
    return windowsError(static_cast<DWORD>(error));
  }
  return windowsError(static_cast<DWORD>(WSAGetLastError()));
}

}  // namespace

Result<Socket> connectTcp(const std::string& address, int port, Clock::time_point deadline) {
  WSADATA data;
  // Counted; cheap after the first.
  if (const int failed = WSAStartup(MAKEWORD(2, 2), &data); failed != 0) {
    // WSAStartup returns its error code directly; WSAGetLastError can't be relied on before it has
    // succeeded.
    return windowsError(static_cast<DWORD>(failed));
  }
  sockaddr_storage storage{};
  int length = 0;
  int family = AF_INET;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<u_short>(port));
    length = sizeof *v4;
  } else if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    family = AF_INET6;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<u_short>(port));
    length = sizeof *v6;
  } else {
    return Error{0, "not an address literal: " + address};
  }
  // Created as not inheritable, so that a program started later doesn't receive a copy of the
  // connection.
  Socket socket(static_cast<std::intptr_t>(
      WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT)));
  if (native(socket) == INVALID_SOCKET) return windowsError(static_cast<DWORD>(WSAGetLastError()));
  if (isLoopback(address)) {
    // Windows retries a refused loopback SYN for about two seconds; ask it not to, where it
    // can (Windows 10 1709 and later). A failure changes nothing.
    TCP_INITIAL_RTO_PARAMETERS rto{};
    // Leaves the round-trip time at the system's default and changes only the number of SYN
    // retries. It has to be set before connect, which sends the first SYN.
    rto.Rtt = TCP_INITIAL_RTO_UNSPECIFIED_RTT;
    rto.MaxSynRetransmissions = TCP_INITIAL_RTO_NO_SYN_RETRANSMISSIONS;
    DWORD bytes = 0;
    WSAIoctl(native(socket), SIO_TCP_INITIAL_RTO, &rto, sizeof rto, nullptr, 0, &bytes, nullptr,
             nullptr);
  }
  // Set before connect, so that connect returns at once with WSAEWOULDBLOCK and the waiting
  // happens in selectUntil, where the deadline holds.
  u_long nonBlocking = 1;
  ioctlsocket(native(socket), FIONBIO, &nonBlocking);
  if (connect(native(socket), reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    const int started = WSAGetLastError();
    if (started != WSAEWOULDBLOCK) return windowsError(static_cast<DWORD>(started));
    if (!selectUntil(native(socket), true, deadline)) return waitFailed(native(socket), deadline);
    // The end of the wait doesn't prove a connection; a pending SO_ERROR still turns the attempt
    // into a failure.
    int error = 0;
    int size = sizeof error;
    if (getsockopt(native(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) !=
        0) {
      return windowsError(static_cast<DWORD>(WSAGetLastError()));
    }
    if (error != 0) return windowsError(static_cast<DWORD>(error));
  }
  return socket;
}

Result<void> sendAll(const Socket& socket, std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    // May accept fewer bytes than offered; the rest stays in the view for the next round. Empty
    // input never gets here and counts as sent.
    const int n = send(native(socket), bytes.data(), static_cast<int>(bytes.size()), 0);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && WSAGetLastError() == WSAEWOULDBLOCK) {
      if (!selectUntil(native(socket), true, deadline)) return waitFailed(native(socket), deadline);
    } else {
      // A send of 0 bytes from a non-empty view is reported as a reset, since going round again
      // could loop without progress.
      return windowsError(static_cast<DWORD>(n < 0 ? WSAGetLastError() : WSAECONNRESET));
    }
  }
  return {};
}

Result<std::size_t> receiveSome(const Socket& socket, char* buffer, std::size_t size,
                                Clock::time_point deadline) {
  for (;;) {
    if (!selectUntil(native(socket), false, deadline)) return waitFailed(native(socket), deadline);
    const int n = recv(native(socket), buffer, static_cast<int>(size), 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    const int error = WSAGetLastError();
    // Readiness can be gone by the time recv runs. WSAEWOULDBLOCK therefore goes back to waiting
    // under the same deadline, and any other error ends the call.
    if (error != WSAEWOULDBLOCK) return windowsError(static_cast<DWORD>(error));
  }
}

}  // namespace platform
}  // namespace quenmark
