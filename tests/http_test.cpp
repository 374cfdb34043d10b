// The response-head parser and the address arithmetic of redirects.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#if defined(__linux__)
#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#endif

#include "launcher.h"

namespace quenmark {
namespace {

using State = ResponseHead::State;

TEST(ResponseHeadParser, Table) {
  struct Case {
    std::string bytes;
    State state;
    int status;
    const char* location;  // nullptr: none
  } cases[] = {
      {"HTTP/1.1 200 OK\r\n\r\n", State::complete, 200, nullptr},
      {"HTTP/1.0 204 No Content\r\nServer: x\r\n\r\nBODY", State::complete, 204, nullptr},
      {"HTTP/1.1 200\r\n\r\n", State::complete, 200, nullptr},  // reason is optional
      {"HTTP/1.1 200 OK\n\n", State::complete, 200, nullptr},   // bare LF line ends
      {"HTTP/1.1 302 Found\r\nlocation:  /next \r\nLocation: /ignored\r\n\r\n", State::complete,
       302, "/next"},
      {"HTTP/1.1 200 OK\r\nX-Long: a\r\n  folded\r\n\r\n", State::complete, 200, nullptr},
      {"", State::incomplete, 0, nullptr},
      {"HTT", State::incomplete, 0, nullptr},
      {"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n", State::incomplete, 200, nullptr},
      {"HTTP/1.1 200 OK", State::incomplete, 0, nullptr},
      {"\x16\x03\x01\x02\x00", State::malformed, 0, nullptr},  // a TLS hello, not HTTP
      {"SSH-2.0-x\r\n", State::malformed, 0, nullptr},
      {"HTTP/2 200\r\n\r\n", State::malformed, 0, nullptr},
      {"HTTP/1.1 20 OK\r\n\r\n", State::malformed, 0, nullptr},
      {"HTTP/1.1 2000 OK\r\n\r\n", State::malformed, 0, nullptr},
      {"HTTP/1.1 099 Odd\r\n\r\n", State::malformed, 0, nullptr},
      {"HTTP/1.1  200 OK\r\n\r\n", State::malformed, 0, nullptr},
      {"HTTP/1.1 200 OK\r\nNo colon here\r\n\r\n", State::malformed, 200, nullptr},
      {"HTTP/1.1 200 OK\r\nBad Name: x\r\n\r\n", State::malformed, 200, nullptr},
      {"HTTP/1.1 200 OK\r\n: empty name\r\n\r\n", State::malformed, 200, nullptr},
  };
  for (const Case& c : cases) {
    const ResponseHead head = parseHead(c.bytes);
    EXPECT_EQ(head.state, c.state) << c.bytes;
    if (c.state != State::complete) continue;
    EXPECT_EQ(head.status, c.status) << c.bytes;
    ASSERT_EQ(head.location.has_value(), c.location != nullptr) << c.bytes;
    if (c.location) {
      EXPECT_EQ(*head.location, c.location);
    }
  }
  // The head ends at the blank line; what follows is body, never parsed.
  const std::string withBody = "HTTP/1.0 204 No Content\r\nServer: x\r\n\r\nHTTP/1.1 500 x\r\n";
  EXPECT_EQ(parseHead(withBody).length, withBody.find("HTTP/1.1"));
}

TEST(ResponseHeadParser, IsBounded) {
  // A head that never ends is refused once it outgrows the buffer, not read for ever.
  std::string bytes = "HTTP/1.1 200 OK\r\n";
  while (bytes.size() < kMaxHead) bytes += "X-Filler: 0123456789abcdef\r\n";
  EXPECT_EQ(parseHead(bytes).state, State::malformed);
  // One endless header line, too.
  EXPECT_EQ(parseHead("HTTP/1.1 200 OK\r\nX: " + std::string(kMaxHead, 'a')).state,
            State::malformed);
  // A head that fits exactly is fine.
  std::string fits = "HTTP/1.1 200 OK\r\nX: ";
  fits += std::string(kMaxHead - fits.size() - 4, 'a') + "\r\n\r\n";
  ASSERT_EQ(fits.size(), kMaxHead);
  EXPECT_EQ(parseHead(fits).state, State::complete);
}

TEST(Urls, ParseHttp) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    int port;
    const char* target;
  } cases[] = {
      {"http://127.0.0.1:3900/api/health", true, "127.0.0.1", 3900, "/api/health"},
      {"HTTP://127.0.0.1:3900", true, "127.0.0.1", 3900, "/"},
      {"http://127.0.0.1", true, "127.0.0.1", 80, "/"},
      {"http://127.0.0.1:3900?x=1#frag", true, "127.0.0.1", 3900, "/?x=1"},
      {"http://[::1]:3901/a/./b/../c", true, "::1", 3901, "/a/c"},
      {"http://localhost:3900/x", true, "127.0.0.1", 3900, "/x"},
      {"https://127.0.0.1:3900/", false, "", 0, ""},
      {"ftp://127.0.0.1/", false, "", 0, ""},
      {"http://example.com/", false, "", 0, ""},
      {"http://user@127.0.0.1/", false, "", 0, ""},
      {"http://127.0.0.1:0/", false, "", 0, ""},
      {"http://127.0.0.1:65536/", false, "", 0, ""},
      {"http://127.0.0.1:39a0/", false, "", 0, ""},
      {"http:///x", false, "", 0, ""},
      {"http://[::1/", false, "", 0, ""},
  };
  for (const Case& c : cases) {
    const std::optional<Url> url = parseHttpUrl(c.text);
    ASSERT_EQ(url.has_value(), c.ok) << c.text;
    if (!url) continue;
    EXPECT_EQ(url->host, c.host) << c.text;
    EXPECT_EQ(url->port, c.port) << c.text;
    EXPECT_EQ(url->target, c.target) << c.text;
  }
}

TEST(Urls, ResolveLocation) {
  const Url base{"127.0.0.1", 3900, "/api/health?probe=1"};
  struct Case {
    const char* location;
    bool ok;
    const char* host;
    int port;
    const char* target;
  } cases[] = {
      {"/ready", true, "127.0.0.1", 3900, "/ready"},
      {"ready", true, "127.0.0.1", 3900, "/api/ready"},
      {"../ready?x", true, "127.0.0.1", 3900, "/ready?x"},
      {"./", true, "127.0.0.1", 3900, "/api/"},
      {"?again", true, "127.0.0.1", 3900, "/api/health?again"},
      {"", true, "127.0.0.1", 3900, "/api/health?probe=1"},
      {"#top", true, "127.0.0.1", 3900, "/api/health?probe=1"},
      {"/../../etc", true, "127.0.0.1", 3900, "/etc"},
      {"http://127.0.0.1:4000/ok", true, "127.0.0.1", 4000, "/ok"},
      {"//127.0.0.1:4001/ok", true, "127.0.0.1", 4001, "/ok"},
      {"  /spaced  ", true, "127.0.0.1", 3900, "/spaced"},
      {"https://127.0.0.1:3900/", false, "", 0, ""},
      {"file:///etc/passwd", false, "", 0, ""},
      {"http://elsewhere.example/", false, "", 0, ""},
      {"a:b/c", false, "", 0, ""},  // scheme-like: an unknown scheme
  };
  for (const Case& c : cases) {
    const std::optional<Url> url = resolveLocation(base, c.location);
    ASSERT_EQ(url.has_value(), c.ok) << c.location;
    if (!url) continue;
    EXPECT_EQ(url->host, c.host) << c.location;
    EXPECT_EQ(url->port, c.port) << c.location;
    EXPECT_EQ(url->target, c.target) << c.location;
  }
}

TEST(Urls, RedirectStatuses) {
  for (int s : {301, 302, 303, 307, 308}) EXPECT_TRUE(isRedirect(s)) << s;
  for (int s : {200, 300, 304, 305, 306, 309, 399}) EXPECT_FALSE(isRedirect(s)) << s;
}

// The kernel's socket tables as Linux prints them (on a little-endian machine: each 32-bit word
// of an address in the machine's order): which listeners a connection to 127.0.0.1:3900 could
// reach, and whose they are.
TEST(Listeners, FromTheKernelsSocketTable) {
  const std::string v4 =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
      "inode\n"
      "   0: 0100007F:0F3C 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1001        0 "
      "11 1\n"
      "   1: 00000000:0F3C 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 "
      "12 1\n"
      "   2: 0100007F:0F3C 0100007F:9A10 01 00000000:00000000 00:00000000 00000000  1002        0 "
      "13 1\n"
      "   3: 0200007F:0F3C 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1003        0 "
      "14 1\n"
      "   4: 0100007F:0F3D 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1004        0 "
      "15 1\n"
      "   5: 0100007F:0F3C 00000000:0000 0A 00000000:00000000 00:00000000 00000000  notanumber 0 "
      "16 1\n";
  // Listening on 127.0.0.1 and on 0.0.0.0 count; a connection (01), 127.0.0.2, port 3901 and
  // a garbled line do not.
  EXPECT_EQ(listenerUids(v4, false, 3900), (std::vector<unsigned>{1001, 0}));
  const std::string v6 =
      "  sl  local_address                         remote_address                        st "
      "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000000000000000000000000000:0F3C 00000000000000000000000000000000:0000 0A "
      "00000000:00000000 00:00000000 00000000  1005        0 21 1\n"
      "   1: 0000000000000000FFFF00000100007F:0F3C 00000000000000000000000000000000:0000 0A "
      "00000000:00000000 00:00000000 00000000  1006        0 22 1\n"
      "   2: 00000000000000000000000001000000:0F3C 00000000000000000000000000000000:0000 0A "
      "00000000:00000000 00:00000000 00000000  1007        0 23 1\n"
      "   3: 0000000000000000FFFF000000000000:0F3C 00000000000000000000000000000000:0000 0A "
      "00000000:00000000 00:00000000 00000000  1008        0 24 1\n"
      "   4: 0000000000000000FFFF00000200007F:0F3C 00000000000000000000000000000000:0000 0A "
      "00000000:00000000 00:00000000 00000000  1009        0 25 1\n";
  // "::" (which this table cannot tell IPv6-only from dual-stack), "::ffff:127.0.0.1" and
  // "::ffff:0.0.0.0" count; "::1" and "::ffff:127.0.0.2" take no connection to 127.0.0.1.
  EXPECT_EQ(listenerUids(v6, true, 3900), (std::vector<unsigned>{1005, 1006, 1008}));
  EXPECT_EQ(listenerUids("", false, 3900), std::vector<unsigned>{});
}

// Which bound addresses a connection to 127.0.0.1 reaches: one rule for every platform's
// table.
TEST(Listeners, WhichAddressesTake127001) {
  const auto bytes = [](std::initializer_list<int> values) {
    std::string a;
    for (int b : values) a += static_cast<char>(b);
    return a;
  };
  const std::string any6(16, '\0');
  const std::string mapped = bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff});
  const std::string loopback = bytes({127, 0, 0, 1});
  const std::string any4(4, '\0');
  struct Case {
    const char* name;
    std::string address;
    bool v6only;
    bool reaches;
  } cases[] = {
      {"127.0.0.1", loopback, false, true},
      {"0.0.0.0", any4, false, true},
      {"127.0.0.2", bytes({127, 0, 0, 2}), false, false},
      {"10.0.0.1", bytes({10, 0, 0, 1}), false, false},
      {"::, dual-stack", any6, false, true},
      {"::, IPv6-only", any6, true, false},
      {"::1", bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), false, false},
      {"::ffff:127.0.0.1", mapped + loopback, false, true},
      {"::ffff:0.0.0.0", mapped + any4, false, true},
      {"::ffff:127.0.0.2", mapped + bytes({127, 0, 0, 2}), false, false},
      {"::ffff:10.0.0.1", mapped + bytes({10, 0, 0, 1}), false, false},
      {"::127.0.0.1 (IPv4-compatible, not mapped)", std::string(12, '\0') + loopback, false, false},
      {"::ffff:127.0.0.1 on an IPv6-only socket", mapped + loopback, true, false},
      {"fe80::1", bytes({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), false, false},
      {"no address", "", false, false},
      {"five bytes", std::string(5, '\0'), false, false},
  };
  for (const Case& c : cases) EXPECT_EQ(reachesLoopback(c.address, c.v6only), c.reaches) << c.name;
}

TEST(Listeners, OnlyOursWhenEveryListenerIsOurs) {
  using V = Ownership::Verdict;
  using L = std::vector<platform::Listener>;
  using T = platform::ListenerTable;
  struct Case {
    const char* name;
    std::optional<T> table;
    V verdict;
    std::string_view who;
  } cases[] = {
      {"the system cannot say", std::nullopt, V::unknown, ""},
      // Some kernels and compatibility layers give empty /proc tables.
      {"none shown by a table that may leave sockets out", T{L{}, false}, V::unknown, ""},
      // Every socket of the machine was there: what answered is not on this machine.
      {"none in a complete table", T{L{}, true}, V::others, kRedirected},
      {"ours", T{L{{"pid 10", true}}, false}, V::ours, ""},
      {"ours in a complete table", T{L{{"uid 0", true}}, true}, V::ours, ""},
      {"ours twice (dual stack)", T{L{{"pid 10", true}, {"pid 10", true}}, false}, V::ours, ""},
      {"another user's", T{L{{"uid 1001", false}}, true}, V::others, "uid 1001"},
      // A process we may not open is not ours (its lookup says false).
      {"ours beside one we cannot open", T{L{{"pid 10", true}, {"pid 4, x", false}}, false},
       V::others, "pid 4, x"},
      {"one whose owner the system does not name", T{L{{"pid 0", std::nullopt}}, false}, V::unknown,
       ""},
      {"unnamed beside another's", T{L{{"pid 0", std::nullopt}, {"pid 7", false}}, false},
       V::others, "pid 7"},
  };
  for (const Case& c : cases) {
    const Ownership o = ownership(c.table);
    EXPECT_EQ(o.verdict, c.verdict) << c.name;
    EXPECT_EQ(o.who, c.who) << c.name;
  }
}

#if defined(__linux__)
// Datagrams of the kernel's socket-diagnostics answer, built as the kernel lays them out.
template <typename T>
std::string bytesOf(const T& value) {
  return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}

std::string netlinkMessage(std::uint16_t type, std::string_view payload,
                           std::uint16_t flags = NLM_F_MULTI) {
  nlmsghdr header{};
  header.nlmsg_len = NLMSG_LENGTH(payload.size());
  header.nlmsg_type = type;
  header.nlmsg_flags = flags;
  std::string message = bytesOf(header) + std::string(payload);
  message.resize(NLMSG_ALIGN(message.size()), '\0');
  return message;
}

std::string attribute(std::uint16_t type, std::uint8_t value) {
  nlattr header{};
  header.nla_len = NLA_HDRLEN + 1;
  header.nla_type = type;
  std::string a = bytesOf(header) + static_cast<char>(value);
  a.resize(NLA_ALIGN(a.size()), '\0');
  return a;
}

// A listening socket; v6only: whether the message carries that attribute, and its value.
std::string listener(int family, const char* address, int port, unsigned uid,
                     std::optional<std::uint8_t> v6only = std::nullopt, int state = 10) {
  inet_diag_msg socket{};
  socket.idiag_family = static_cast<std::uint8_t>(family);
  socket.idiag_state = static_cast<std::uint8_t>(state);
  socket.id.idiag_sport = htons(static_cast<std::uint16_t>(port));
  EXPECT_EQ(inet_pton(family, address, socket.id.idiag_src), 1) << address;
  socket.idiag_uid = uid;
  // The kernel sends the socket's shutdown state with every socket, before the rest.
  std::string payload = bytesOf(socket) + attribute(INET_DIAG_SHUTDOWN, 0);
  if (v6only) payload += attribute(INET_DIAG_SKV6ONLY, *v6only);
  return netlinkMessage(SOCK_DIAG_BY_FAMILY, payload);
}

std::string done(int error = 0) {
  return netlinkMessage(NLMSG_DONE, bytesOf(error));
}

TEST(Listeners, FromTheKernelsSocketDiagnostics) {
  using S = DiagnosticsPart::State;
  using U = std::vector<unsigned>;
  nlmsgerr refused{};
  refused.error = -EINVAL;
  std::string withTail = listener(AF_INET, "127.0.0.1", 3900, 1001) + done();
  withTail.resize(withTail.size() - 2);  // the end cut off
  std::string garbledLength = netlinkMessage(SOCK_DIAG_BY_FAMILY, "");
  garbledLength[0] = 4;  // shorter than its own header
  struct Case {
    const char* name;
    std::string datagram;
    S state;
    U uids;
  } cases[] = {
      {"IPv4 listeners, then the end",
       listener(AF_INET, "127.0.0.1", 3900, 1001) + listener(AF_INET, "0.0.0.0", 3900, 1002) +
           listener(AF_INET, "127.0.0.2", 3900, 1003) + listener(AF_INET, "127.0.0.1", 3901, 1004) +
           listener(AF_INET, "127.0.0.1", 3900, 1005, std::nullopt, 1) + done(),
       S::done, U{1001, 1002}},
      {"IPv6 listeners: an IPv6-only one left out",
       listener(AF_INET6, "::", 3900, 2001, 0) + listener(AF_INET6, "::", 3900, 2002, 1) +
           listener(AF_INET6, "::", 3900, 2003) +
           listener(AF_INET6, "::ffff:0.0.0.0", 3900, 2004, 0) +
           listener(AF_INET6, "::ffff:127.0.0.1", 3900, 2005, 0) +
           listener(AF_INET6, "::1", 3900, 2006, 0) + done(),
       S::done, U{2001, 2003, 2004, 2005}},
      {"more to come", listener(AF_INET, "127.0.0.1", 3900, 1001), S::more, U{1001}},
      {"an empty table", done(), S::done, U{}},
      {"other types skipped",
       netlinkMessage(NLMSG_NOOP, "") + netlinkMessage(0x77, "whatever") +
           listener(AF_INET, "0.0.0.0", 3900, 1001) + done(),
       S::done, U{1001}},
      {"an error",
       listener(AF_INET, "127.0.0.1", 3900, 1001) +
           netlinkMessage(NLMSG_ERROR, bytesOf(refused), 0),
       S::failed, U{}},
      {"a dump that ended with an error", listener(AF_INET, "127.0.0.1", 3900, 1001) + done(-EINTR),
       S::failed, U{}},
      {"an end without its result", netlinkMessage(NLMSG_DONE, ""), S::failed, U{}},
      {"a message too short for a socket",
       netlinkMessage(SOCK_DIAG_BY_FAMILY, std::string(sizeof(inet_diag_msg) - 4, '\0')) + done(),
       S::failed, U{}},
      {"a message cut off", withTail, S::failed, U{}},
      {"a header cut off", std::string(sizeof(nlmsghdr) - 4, '\0'), S::failed, U{}},
      {"a length shorter than the header", garbledLength + done(), S::failed, U{}},
      {"a dump the kernel saw change",
       netlinkMessage(NLMSG_DONE, bytesOf(0), NLM_F_MULTI | NLM_F_DUMP_INTR), S::failed, U{}},
  };
  for (const Case& c : cases) {
    const DiagnosticsPart part = readDiagnostics(c.datagram, 3900);
    EXPECT_EQ(part.state, c.state) << c.name;
    if (c.state != S::failed) {
      EXPECT_EQ(part.uids, c.uids) << c.name;
    }
  }
}
#endif

}  // namespace
}  // namespace quenmark
