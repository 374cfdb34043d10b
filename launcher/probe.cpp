// healthy(): one HTTP/1.1 GET over a plain socket, with one deadline over every step, and the
// owner of the socket that answered, asked while the connection is open. No proxy is ever
// consulted and no cookie is kept; the body is never read. The grammar it relies on is in
// http.cpp.
#include <algorithm>
#include <array>
#include <functional>
#include <string>

#include "launcher.h"
#include "net.h"

namespace quenmark {
namespace {

// Bytes that cannot stand in a request line are sent percent-encoded.
std::string encodeTarget(std::string_view target) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : target) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f) {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    } else {
      out += c;
    }
  }
  return out.empty() ? "/" : out;
}

struct Exchange {
  bool ok = false;
  ResponseHead head;
  platform::Socket socket;  // still open: whose it is may be asked
};

// One request and the head of its final (non-informational) response.
Exchange askOnce(const Url& url, Clock::time_point deadline) {
  platform::Result<platform::Socket> connected = platform::connectTcp(url.host, url.port, deadline);
  if (!connected) return {};
  platform::Socket socket = std::move(*connected);
  std::string hostHeader =
      url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
  if (url.port != 80) hostHeader += ":" + std::to_string(url.port);
  // No "Connection: close": a server that keeps the connection open while we ask whose
  // socket answered is one that can be told from a neighbour's.
  const std::string request = "GET " + encodeTarget(url.target) +
                              " HTTP/1.1\r\nHost: " + hostHeader +
                              "\r\nUser-Agent: quenmark-launcher\r\n\r\n";
  if (!platform::sendAll(socket, request, deadline)) return {};

  std::array<char, kMaxHead> buffer;
  std::size_t filled = 0;
  for (;;) {
    const ResponseHead head = parseHead(std::string_view(buffer.data(), filled));
    if (head.state == ResponseHead::State::malformed) return {};
    if (head.state == ResponseHead::State::complete) {
      if (head.status >= 200 || head.status == 101) return {true, head, std::move(socket)};
      // An interim 1xx answer: the real one follows it.
      const std::size_t used = head.length;
      std::copy(buffer.begin() + static_cast<long>(used),
                buffer.begin() + static_cast<long>(filled), buffer.begin());
      filled -= used;
      continue;
    }
    if (filled == buffer.size()) return {};
    const platform::Result<std::size_t> n =
        platform::receiveSome(socket, buffer.data() + filled, buffer.size() - filled, deadline);
    if (!n || *n == 0) return {};
    filled += *n;
  }
}

}  // namespace

bool probe(std::string_view url, std::chrono::milliseconds limit,
           const std::function<void(const platform::Socket&)>& onAnswer) {
  const Clock::time_point deadline = Clock::now() + limit;
  const std::optional<Url> origin = parseHttpUrl(url);
  std::optional<Url> target = origin;
  for (int redirects = 0; target; ++redirects) {
    const Exchange answer = askOnce(*target, deadline);
    if (!answer.ok) return false;
    if (!isRedirect(answer.head.status) || !answer.head.location) {
      if (answer.head.status != 200) return false;
      if (onAnswer) onAnswer(answer.socket);
      return true;
    }
    if (redirects == kMaxRedirects) return false;
    target = resolveLocation(*target, *answer.head.location);
    // Only within the origin: whoever answers must not choose where we connect next.
    if (target && (target->host != origin->host || target->port != origin->port)) return false;
  }
  return false;
}

Health checkHealth() {
  Health health;
  health.answered = probe(kHealthUrl, kProbeLimit, [&](const platform::Socket& connection) {
    // Bounded like the probe: past its limit the lookup cannot tell, which is not ours.
    health.owner = platform::connectionOwner(connection, kPort, Clock::now() + kOwnerLimit);
  });
  return health;
}

bool healthy() {
  return checkHealth().ours();
}

}  // namespace quenmark
