// healthy() against real sockets on the fixed loopback port.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "fake_server.h"
#include "launcher.h"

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

// The time limit plus what a loaded machine may add to it.
constexpr auto kLate = kProbeLimit + 250ms;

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
  EXPECT_GE(t.took, kProbeLimit - 10ms);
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
    EXPECT_EQ(t.result, hops <= kMaxRedirects) << hops << " redirects";
    EXPECT_LT(t.took, kLate);
    EXPECT_EQ(server.connections(), std::min(hops, kMaxRedirects) + 1) << hops;
  }
}

TEST(Probe, RedirectsElsewhere) {
  FakeServer other(
      0, [](const std::string&, FakeServer::Conn& c) { c.send(FakeServer::status(200)); });
  ASSERT_TRUE(other.ok());
  const std::string otherUrl = "http://127.0.0.1:" + std::to_string(other.port()) + "/ok";
  struct Case {
    std::string location;
    bool healthy;
  } cases[] = {
      {otherUrl, true},
      {"//127.0.0.1:" + std::to_string(other.port()) + "/ok", true},
      {"https://127.0.0.1:3900/api/health", false},
      {"http://health.example/", false},  // never looked up
      {"http://127.0.0.1:1/closed", false},
  };
  for (const Case& c : cases) {
    FakeServer server(3900, [&](const std::string&, FakeServer::Conn& conn) {
      conn.send(FakeServer::status(301, "Location: " + c.location + "\r\n"));
    });
    ASSERT_TRUE(server.ok());
    const Timed t = timedHealthy();
    EXPECT_EQ(t.result, c.healthy) << c.location;
    EXPECT_LT(t.took, kLate) << c.location;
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
    ::setenv(name, address.c_str(), 1);
  }
  ::setenv("no_proxy", "", 1);
  const bool result = healthy();
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY", "no_proxy"}) {
    ::unsetenv(name);
  }
  EXPECT_TRUE(result);
  EXPECT_EQ(proxy.connections(), 0);
  EXPECT_EQ(server.connections(), 1);
}

}  // namespace
}  // namespace quenmark
