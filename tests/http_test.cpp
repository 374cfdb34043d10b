// The response-head parser and the address arithmetic of redirects.
#include <gtest/gtest.h>

#include "launcher.h"

namespace quenmark {
namespace {

using State = ResponseHead::State;

// The state is checked for every row, the status and the Location only for complete heads. Where a
// header is repeated, the first one counts, its name matched without regard to case and its value
// trimmed: "location:  /next " gives "/next", and the later "/ignored" is dropped.
TEST(ResponseHeadParser, Table) {
  struct Case {
    std::string bytes;
    State state;
    // Not compared in the incomplete and malformed rows, so a number there pins nothing down.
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
    // An assertion, because the dereference below needs a value; a mismatch ends the whole test,
    // so later rows do not run.
    ASSERT_EQ(head.location.has_value(), c.location != nullptr) << c.bytes;
    if (c.location) {
      EXPECT_EQ(*head.location, c.location);
    }
  }
  // The head ends at the blank line; what follows is body, never parsed.
  const std::string withBody = "HTTP/1.0 204 No Content\r\nServer: x\r\n\r\nHTTP/1.1 500 x\r\n";
  // The first status line says HTTP/1.0, so the search can only find the second one, at offset 38:
  // 25 bytes of status line, 11 of header, 2 of blank line. The length therefore includes the
  // blank line.
  EXPECT_EQ(parseHead(withBody).length, withBody.find("HTTP/1.1"));
}

// The head buffer as documented, written out here so that a change to the launcher's own
// constant shows.
constexpr std::size_t kHeadLimit = 16 * 1024;

TEST(ResponseHeadParser, IsBounded) {
  // A head that never ends is refused once it outgrows the buffer, not read for ever.
  std::string bytes = "HTTP/1.1 200 OK\r\n";
  while (bytes.size() < kHeadLimit) bytes += "X-Filler: 0123456789abcdef\r\n";
  // The loop stops at 16397 bytes: 17 of status line and 585 fillers of 28. No blank line ever
  // came, so without the bound this would be incomplete, like the unfinished heads in the table
  // above.
  EXPECT_EQ(parseHead(bytes).state, State::malformed);
  // One endless header line, too.
  EXPECT_EQ(parseHead("HTTP/1.1 200 OK\r\nX: " + std::string(kHeadLimit, 'a')).state,
            State::malformed);
  // A head that fits exactly is fine.
  std::string fits = "HTTP/1.1 200 OK\r\nX: ";
  // The 4 is the two line ends that close the head: 20 bytes stand already, so 16360 letters bring
  // it to 16384.
  fits += std::string(kHeadLimit - fits.size() - 4, 'a') + "\r\n\r\n";
  // Guards the sum above: one byte less and the next check would no longer test the limit itself,
  // which is still allowed.
  ASSERT_EQ(fits.size(), kHeadLimit);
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
    // Past the assertion, no value means that the row expects a refusal; its host, port and target
    // are only fillers.
    if (!url) continue;
    EXPECT_EQ(url->host, c.host) << c.text;
    EXPECT_EQ(url->port, c.port) << c.text;
    EXPECT_EQ(url->target, c.target) << c.text;
  }
}

TEST(Urls, ResolveLocation) {
  // The query is here to show when it survives: an empty location or a bare fragment keeps
  // "?probe=1", "?again" replaces it, and a new path drops it. A relative path replaces what
  // follows the last slash, so "ready" becomes "/api/ready", and ".." cannot climb above the root.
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
    // Absolute locations meet the same limits as in ParseHttp, so a redirect cannot lead to
    // another host or to https. One that starts with "//" takes only the scheme from the base.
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
  // Being in the 300s is not enough: 300, 304, 305 and 306 must be refused, so a plain range check
  // would fail here.
  for (int s : {200, 300, 304, 305, 306, 309, 399}) EXPECT_FALSE(isRedirect(s)) << s;
}

}  // namespace
}  // namespace quenmark
