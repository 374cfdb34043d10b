// A scripted HTTP peer on a loopback port, for probing the probe. Each connection is served
// on its own thread by the handler, which reads the request and answers as the test likes.
#pragma once

#if defined(_WIN32)
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format on
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quenmark::testing {

// The few socket calls the server makes, one name for both systems.
namespace sockets {
#if defined(_WIN32)
using Native = SOCKET;
inline constexpr Native kNone = INVALID_SOCKET;
inline constexpr int kNoSignal = 0;  // Windows raises no signal on a closed peer
inline constexpr int kStream = SOCK_STREAM;
inline bool start() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}
inline void close(Native s) {
  ::closesocket(s);
}
inline int poll(pollfd* p, unsigned long n, int milliseconds) {
  return ::WSAPoll(p, n, milliseconds);
}
inline Native accept(Native listener) {
  return ::accept(listener, nullptr, nullptr);
}
inline void reuseAddress(Native s) {
  // SO_REUSEADDR would let two sockets hold the port at once here: ok() must see a conflict.
  int on = 1;
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
}
#else
using Native = int;
inline constexpr Native kNone = -1;
inline constexpr int kNoSignal = MSG_NOSIGNAL;
inline constexpr int kStream = SOCK_STREAM | SOCK_CLOEXEC;
inline bool start() {
  return true;
}
inline void close(Native s) {
  ::close(s);
}
inline int poll(pollfd* p, nfds_t n, int milliseconds) {
  return ::poll(p, n, milliseconds);
}
inline Native accept(Native listener) {
  return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}
inline void reuseAddress(Native s) {
  // The port of the previous case may still be in TIME_WAIT.
  int on = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}
#endif
}  // namespace sockets

class FakeServer {
 public:
  class Conn {
   public:
    Conn(sockets::Native fd, const std::atomic<bool>& stop) : fd_(fd), stop_(stop) {}
    // Sends all bytes; false once the peer has gone.
    bool send(std::string_view bytes) {
      while (!bytes.empty()) {
        const auto n =
            ::send(fd_, bytes.data(), static_cast<int>(bytes.size()), sockets::kNoSignal);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
      }
      return true;
    }
#if defined(__linux__)
    // Sends the bytes held back until the connection is closed, which then sends them with it.
    void sendMore(std::string_view bytes) {
      ::send(fd_, bytes.data(), bytes.size(), MSG_MORE | MSG_NOSIGNAL);
    }
#endif
    // Holds the connection open, saying nothing, until the peer closes or the server stops.
    void holdSilent() {
      char byte;
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (sockets::poll(&p, 1, 20) > 0 && ::recv(fd_, &byte, 1, 0) <= 0) return;
      }
    }
    bool stopping() const {
      return stop_;
    }
    // Closes the connection as soon as the handler returns, instead of keeping it open until
    // the peer closes, as an HTTP/1.1 server keeps it alive.
    void closeWhenDone() {
      keepAlive_ = false;
    }
    bool keptAlive() const {
      return keepAlive_;
    }

   private:
    sockets::Native fd_;
    const std::atomic<bool>& stop_;
    bool keepAlive_ = true;
  };
  // Gets the request head as received; answers through the connection.
  using Handler = std::function<void(const std::string& request, Conn& conn)>;

  // Listens on the IPv4 address (127.0.0.1 unless given) at the port (0: any free one).
  FakeServer(int port, Handler handler, const char* address = "127.0.0.1")
      : handler_(std::move(handler)) {
    if (!sockets::start()) return;
    listener_ = ::socket(AF_INET, sockets::kStream, 0);
    if (listener_ == sockets::kNone) return;
    sockets::reuseAddress(listener_);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, address, &addr.sin_addr);
    ok_ = ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
          ::listen(listener_, 64) == 0;
    socklen_t size = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &size);
    port_ = ntohs(addr.sin_port);
    if (ok_) acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~FakeServer() {
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    for (std::thread& t : workers_) t.join();
    if (listener_ != sockets::kNone) sockets::close(listener_);
  }
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  bool ok() const {
    return ok_;
  }
  int port() const {
    return port_;
  }
  int connections() const {
    return connections_;
  }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

  static std::string status(int code, const std::string& headers = "") {
    return "HTTP/1.1 " + std::to_string(code) + " Status\r\n" + headers +
           "Content-Length: 0\r\n\r\n";
  }

 private:
  void acceptLoop() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (sockets::poll(&p, 1, 20) <= 0) continue;
      const sockets::Native fd = sockets::accept(listener_);
      if (fd == sockets::kNone) continue;
      ++connections_;
      workers_.emplace_back([this, fd] {
        std::string request;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos && !stop_) {
          pollfd q{fd, POLLIN, 0};
          if (sockets::poll(&q, 1, 20) <= 0) continue;
          const auto n = ::recv(fd, buffer, sizeof buffer, 0);
          if (n <= 0) break;
          request.append(buffer, static_cast<std::size_t>(n));
        }
        {
          std::lock_guard<std::mutex> lock(mutex_);
          requests_.push_back(request);
        }
        Conn conn(fd, stop_);
        handler_(request, conn);
        if (conn.keptAlive()) conn.holdSilent();
        sockets::close(fd);
      });
    }
  }

  Handler handler_;
  sockets::Native listener_ = sockets::kNone;
  int port_ = 0;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread acceptor_;
  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
};

}  // namespace quenmark::testing
