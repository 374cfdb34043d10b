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

namespace quenmark::testing {

#if defined(_WIN32)
using NativeSocket = SOCKET;
#else
using NativeSocket = int;
#endif

inline void closeSocket(NativeSocket s) {
#if defined(_WIN32)
  closesocket(s);
#else
  ::close(s);
#endif
}

// A new TCP socket bound to 127.0.0.1 on a port the system picks (Winsock started first where
// there is one). Call it under ASSERT_NO_FATAL_FAILURE: a failed bind ends the test.
inline void bindLoopback(NativeSocket& s, int& port) {
#if defined(_WIN32)
  WSADATA data;
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
#endif
  s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t size = sizeof address;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &size);
  port = ntohs(address.sin_port);
}

}  // namespace quenmark::testing
