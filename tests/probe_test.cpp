// healthy() against real sockets on the fixed loopback port, on every system: the waits
// (poll on POSIX; select and receive on Windows) against silent, slow and endless peers.
// The fake server first: on Windows its socket headers must come before windows.h.
#include "fake_server.h"
// clang-format off
#include <gtest/gtest.h>
// clang-format on
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <new>
#include <thread>

#include "launcher.h"

// Heap use of the whole test program, so a probe that buffers what a peer sends shows up.
namespace {
std::atomic<std::size_t> liveBytes{0};
std::atomic<std::size_t> peakBytes{0};
std::size_t blockSize(void* block) {
#if defined(_WIN32)
  return _msize(block);
#else
  return malloc_usable_size(block);
#endif
}
}  // namespace

void* operator new(std::size_t size) {
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  const std::size_t now = liveBytes += blockSize(block);
  std::size_t peak = peakBytes;
  while (now > peak && !peakBytes.compare_exchange_weak(peak, now)) {
  }
  return block;
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  liveBytes -= blockSize(p);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  operator delete(p);
}

namespace quenmark {
namespace {

using namespace std::chrono_literals;
using testing::FakeServer;

// How long one call of healthy() took, and what it said.
struct Timed {
  bool result;
  std::chrono::milliseconds took;
};
Timed timedHealthy() {
  const auto start = Clock::now();
  const bool result = healthy();
  return {result, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start)};
}

// The probe's time limit and redirect count as documented, written out here so that a change
// to the launcher's own constants shows.
constexpr auto kLimit = 800ms;
constexpr int kRedirects = 10;
// The time limit plus what a loaded machine may add to it.
constexpr auto kLate = kLimit + 250ms;

void setVariable(const char* name, const char* value) {
#if defined(_WIN32)
  SetEnvironmentVariableA(name, value);
#else
  ::setenv(name, value, 1);
#endif
}
void unsetVariable(const char* name) {
#if defined(_WIN32)
  SetEnvironmentVariableA(name, nullptr);
#else
  ::unsetenv(name);
#endif
}

std::string pathOf(const std::string& request) {
  const std::size_t start = request.find(' ') + 1;
  return request.substr(start, request.find(' ', start) - start);
}

TEST(Probe, NothingListening) {
  const Timed t = timedHealthy();
  EXPECT_FALSE(t.result);
  EXPECT_LT(t.took, kLate);
}

TEST(Probe, SilentPeerTimesOutAtTheLimit) {
  FakeServer server(3900, [](const std::string&, FakeServer::Conn& c) { c.holdSilent(); });
  ASSERT_TRUE(server.ok()) << "port 3900 is in use by something else";
  const Timed t = timedHealthy();
  EXPECT_FALSE(t.result);
  EXPECT_GE(t.took, kLimit - 10ms);
  EXPECT_LT(t.took, kLate);
}

TEST(Probe, EndlessBodyIsNeverRead) {
  FakeServer server(3900, [](const std::string&, FakeServer::Conn& c) {
    if (!c.send("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n")) return;
    const std::string chunk(64 * 1024, 'x');
    while (!c.stopping() && c.send(chunk)) {
    }
  });
  ASSERT_TRUE(server.ok());
  const Timed t = timedHealthy();
  EXPECT_TRUE(t.result);
  EXPECT_LT(t.took, 300ms);
}

TEST(Probe, OnlyAFinal200IsHealthy) {
  struct Case {
    std::string answer;
    bool healthy;
  } cases[] = {
      {FakeServer::status(200), true},
      {"HTTP/1.0 200 OK\r\n\r\n", true},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n\r\n", true},
      {FakeServer::status(204), false},
      {FakeServer::status(206), false},
      {FakeServer::status(404), false},
      {FakeServer::status(500), false},
      {FakeServer::status(503), false},
      {FakeServer::status(302), false},  // a redirect with no Location is final
      {"HTTP/1.1 200 OK\r\n", false},    // the head never ends: closed early
      {"garbage\r\n\r\n", false},
      {"", false},
  };
  for (const Case& c : cases) {
    FakeServer server(3900,
                      [&](const std::string&, FakeServer::Conn& conn) { conn.send(c.answer); });
    ASSERT_TRUE(server.ok());
    const Timed t = timedHealthy();
    EXPECT_EQ(t.result, c.healthy) << c.answer;
    EXPECT_LT(t.took, kLate) << c.answer;
  }
}

TEST(Probe, SendsOnePlainGetWithoutCookies) {
  FakeServer server(3900, [](const std::string& request, FakeServer::Conn& c) {
    c.send(pathOf(request) == "/api/health"
               ? FakeServer::status(302, "Location: /again\r\nSet-Cookie: session=1; Path=/\r\n")
               : FakeServer::status(200));
  });
  ASSERT_TRUE(server.ok());
  EXPECT_TRUE(healthy());
  const std::vector<std::string> requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].rfind("GET /api/health HTTP/1.1\r\n", 0), 0u) << requests[0];
  EXPECT_NE(requests[0].find("\r\nHost: 127.0.0.1:3900\r\n"), std::string::npos) << requests[0];
  EXPECT_EQ(requests[1].rfind("GET /again HTTP/1.1\r\n", 0), 0u) << requests[1];
  EXPECT_EQ(requests[1].find("Cookie"), std::string::npos) << requests[1];
  // The connection stays open while whose socket answered is asked.
  EXPECT_EQ(requests[0].find("Connection:"), std::string::npos) << requests[0];
}

// /api/health -> /hop/1 -> ... -> /hop/N -> 200, with relative and absolute locations.
TEST(Probe, FollowsAtMostTenRedirects) {
  for (const int hops : {1, 9, 10, 11, 30}) {
    FakeServer server(3900, [hops](const std::string& request, FakeServer::Conn& c) {
      const std::string path = pathOf(request);
      const int at = path == "/api/health" ? 0 : std::atoi(path.c_str() + 5);
      if (at == hops) {
        c.send(FakeServer::status(200));
        return;
      }
      const std::string next = std::to_string(at + 1);
      const std::string location =
          at % 2 == 0 ? "/hop/" + next : "http://127.0.0.1:3900/hop/" + next;
      c.send(FakeServer::status(at % 3 == 0 ? 302 : 307, "Location: " + location + "\r\n"));
    });
    ASSERT_TRUE(server.ok());
    const Timed t = timedHealthy();
    EXPECT_EQ(t.result, hops <= kRedirects) << hops << " redirects";
    EXPECT_LT(t.took, kLate);
    EXPECT_EQ(server.connections(), std::min(hops, kRedirects) + 1) << hops;
  }
}

// Whoever answers on the port must not choose where the probe connects next: a Location that
// leaves http://127.0.0.1:3900 ends the probe at once, unconnected, wherever it points.
TEST(Probe, NeverFollowsARedirectOutOfItsOrigin) {
  FakeServer other(
      0, [](const std::string&, FakeServer::Conn& c) { c.send(FakeServer::status(200)); });
  ASSERT_TRUE(other.ok());
  const std::string port = std::to_string(other.port());
  const std::string cases[] = {
      "http://127.0.0.1:" + port + "/ok",
      "//127.0.0.1:" + port + "/ok",
      "http://localhost:" + port + "/ok",
      "http://[::ffff:127.0.0.1]:3900/api/health",
      "https://127.0.0.1:3900/api/health",
      "http://health.example/",  // never looked up
      "http://127.0.0.1:1/closed",
  };
  for (const std::string& location : cases) {
    FakeServer server(3900, [&](const std::string&, FakeServer::Conn& conn) {
      conn.send(FakeServer::status(301, "Location: " + location + "\r\n"));
    });
    ASSERT_TRUE(server.ok());
    const Timed t = timedHealthy();
    EXPECT_FALSE(t.result) << location;
    EXPECT_LT(t.took, kLate) << location;
    EXPECT_EQ(server.connections(), 1) << location;
  }
  EXPECT_EQ(other.connections(), 0);
}

// A 200 counts only from a socket that is still some process's while we ask: one whose
// server closed it at once is no one's, whoever sent it. Linux holds the answer back until
// the close (MSG_MORE), so the probe cannot ask before it.
#if defined(__linux__)
TEST(Probe, A200FromASocketClosedAtOnceIsNotHealthy) {
  FakeServer server(3900, [](const std::string&, FakeServer::Conn& c) {
    c.sendMore(FakeServer::status(200));
    c.closeWhenDone();
  });
  ASSERT_TRUE(server.ok());
  const Health health = checkHealth();
  EXPECT_TRUE(health.answered);
  EXPECT_FALSE(health.ours()) << ownerText(health.owner);
  EXPECT_EQ(health.owner.verdict, SocketOwner::Verdict::closed) << ownerText(health.owner);
}
#endif

// Peers that misbehave: each answer comes within the time limit, is right, and the probe's
// memory stays bounded whatever the peer sends.
TEST(Probe, HostilePeers) {
  using Conn = FakeServer::Conn;
  const auto trickle = [](std::string_view bytes, std::chrono::milliseconds gap) {
    return [bytes, gap](Conn& c) {
      for (char b : bytes) {
        if (c.stopping() || !c.send(std::string_view(&b, 1))) return;
        std::this_thread::sleep_for(gap);
      }
      c.holdSilent();
    };
  };
  struct Case {
    const char* name;
    std::function<void(Conn&)> behave;
    bool healthy;
    bool takesTheWholeLimit;
  } cases[] = {
      {"status line, then silence",
       [](Conn& c) {
         c.send("HTTP/1.1 200 OK\r\n");
         c.holdSilent();
       },
       false, true},
      {"4 MiB of headers",
       [](Conn& c) {
         if (!c.send("HTTP/1.1 200 OK\r\n")) return;
         std::string line;
         for (int i = 0; i < 1024; ++i)
           line += "X-Padding-" + std::to_string(i % 10) + ": abcdefgh\r\n";
         for (std::size_t sent = 0; sent < (4u << 20) && c.send(line); sent += line.size()) {
         }
         c.send("\r\n");
       },
       false, false},
      {"one header line of 4 MiB",
       [](Conn& c) {
         if (!c.send("HTTP/1.1 200 OK\r\nX: ")) return;
         const std::string chunk(64 * 1024, 'a');
         for (int i = 0; i < 64 && c.send(chunk); ++i) {
         }
       },
       false, false},
      {"a head trickled a byte at a time", trickle("HTTP/1.1 200 OK\r\n\r\n", 15ms), true, false},
      {"a head trickled too slowly", trickle("HTTP/1.1 200 OK\r\nServer: slow\r\n\r\n", 60ms),
       false, true},
      {"binary garbage",
       [](Conn& c) {
         std::string noise;
         for (int i = 0; i < 4096; ++i) noise += static_cast<char>((i * 7919) & 0xff);
         c.send(noise);
         c.holdSilent();
       },
       false, false},
      {"HTTP/1.0", [](Conn& c) { c.send("HTTP/1.0 200 OK\r\n\r\n"); }, true, false},
      {"a redirect loop",
       [](Conn& c) { c.send(FakeServer::status(302, "Location: /api/health\r\n")); }, false, false},
  };
  for (const Case& c : cases) {
    FakeServer server(3900, [&](const std::string&, Conn& conn) { c.behave(conn); });
    ASSERT_TRUE(server.ok());
    const std::size_t before = peakBytes = liveBytes.load();
    const Timed t = timedHealthy();
    const std::size_t grew = peakBytes - before;
    EXPECT_EQ(t.result, c.healthy) << c.name;
    EXPECT_LT(t.took, kLate) << c.name;
    if (c.takesTheWholeLimit) {
      EXPECT_GE(t.took, kLimit - 10ms) << c.name;
    }
    EXPECT_LT(grew, 256u * 1024) << c.name << ": the heap grew by " << grew << " bytes";
  }
}

TEST(Probe, IgnoresProxySettings) {
  FakeServer proxy(
      0, [](const std::string&, FakeServer::Conn& c) { c.send(FakeServer::status(503)); });
  FakeServer server(
      3900, [](const std::string&, FakeServer::Conn& c) { c.send(FakeServer::status(200)); });
  ASSERT_TRUE(proxy.ok() && server.ok());
  const std::string address = "http://127.0.0.1:" + std::to_string(proxy.port());
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
    setVariable(name, address.c_str());
  }
  setVariable("no_proxy", "");
  const bool result = healthy();
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY", "no_proxy"}) {
    unsetVariable(name);
  }
  EXPECT_TRUE(result);
  EXPECT_EQ(proxy.connections(), 0);
  EXPECT_EQ(server.connections(), 1);
}

}  // namespace
}  // namespace quenmark
