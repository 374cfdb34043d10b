// The system's own sockets, for the tests that make a listener or find a free port without
// the launcher's bodies. Include it before gtest: winsock2 must come before windows.h.
#pragma once

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <string_view>

namespace quenmark::testing {

#if defined(_WIN32)
using NativeSocket = SOCKET;
constexpr NativeSocket kNoSocket = INVALID_SOCKET;
#else
using NativeSocket = int;
constexpr NativeSocket kNoSocket = -1;
#endif

inline void closeSocket(NativeSocket s) {
#if defined(_WIN32)
  closesocket(s);
#else
  ::close(s);
#endif
}

// How a test's socket is bound: the ways servers, and neighbours of theirs, bind.
struct Binding {
  const char* address = "127.0.0.1";  // IPv4 or IPv6 text
  int v6only = -1;                    // IPV6_V6ONLY for an IPv6 address; -1: as the system sets it
  bool onDevice = false;              // Linux: bound to the loopback device, which any user may
};

// A new TCP socket bound as HOW says, on a port the system picks (Winsock started first where
// there is one). Call it under ASSERT_NO_FATAL_FAILURE: a failed bind ends the test.
inline void bindSocket(NativeSocket& s, int& port, const Binding& how = {}) {
#if defined(_WIN32)
  WSADATA data;
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
#endif
  sockaddr_storage address{};
  socklen_t size = 0;
  const bool v6 = std::string_view(how.address).find(':') != std::string_view::npos;
  if (v6) {
    auto& a = reinterpret_cast<sockaddr_in6&>(address);
    a.sin6_family = AF_INET6;
    ASSERT_EQ(inet_pton(AF_INET6, how.address, &a.sin6_addr), 1) << how.address;
    size = sizeof a;
  } else {
    auto& a = reinterpret_cast<sockaddr_in&>(address);
    a.sin_family = AF_INET;
    ASSERT_EQ(inet_pton(AF_INET, how.address, &a.sin_addr), 1) << how.address;
    size = sizeof a;
  }
#if defined(__linux__)
  s = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
#else
  s = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP);
#endif
  ASSERT_NE(s, kNoSocket);
#if defined(__linux__)
  if (how.onDevice) {
    ASSERT_EQ(::setsockopt(s, SOL_SOCKET, SO_BINDTODEVICE, "lo", 3), 0) << how.address;
  }
#endif
  if (v6 && how.v6only >= 0) {
    ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&how.v6only),
                 sizeof how.v6only);
  }
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&address), size), 0) << how.address;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &size);
  port = ntohs(v6 ? reinterpret_cast<sockaddr_in6&>(address).sin6_port
                  : reinterpret_cast<sockaddr_in&>(address).sin_port);
}

}  // namespace quenmark::testing
