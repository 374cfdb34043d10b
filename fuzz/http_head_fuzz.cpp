// Fuzzes the response-head parser and the resolution of Location headers: no input may crash
// them, read out of bounds or break what the probe relies on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "launcher.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void checkUrl(const quenmark::Url& url) {
  check(url.port >= 1 && url.port <= 65535);
  check(!url.host.empty());
  check(!url.target.empty() && url.target.front() == '/');
  // Dot segments are gone from the path (the query may hold anything).
  const std::string_view path = std::string_view(url.target).substr(0, url.target.find('?'));
  check(path.find("/../") == std::string_view::npos && path.find("/./") == std::string_view::npos);
  check(!path.ends_with("/..") && !path.ends_with("/."));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  using State = quenmark::ResponseHead::State;

  const quenmark::ResponseHead head = quenmark::parseHead(bytes);
  if (head.state == State::complete) {
    check(head.status >= 100 && head.status <= 999);
    check(head.length > 0 && head.length <= bytes.size() && head.length <= quenmark::kMaxHead);
    // The head alone parses to the same answer: nothing after it was looked at.
    const quenmark::ResponseHead again = quenmark::parseHead(bytes.substr(0, head.length));
    check(again.state == State::complete && again.status == head.status &&
          again.location == head.location);
  }
  if (head.state == State::incomplete) check(bytes.size() < quenmark::kMaxHead);

  // Any text as a Location, seen from the health endpoint.
  const quenmark::Url base{"127.0.0.1", 3900, "/api/health"};
  const std::string_view location = head.location ? std::string_view(*head.location) : bytes;
  if (const std::optional<quenmark::Url> next = quenmark::resolveLocation(base, location)) {
    checkUrl(*next);
  }
  if (const std::optional<quenmark::Url> url = quenmark::parseHttpUrl(bytes)) checkUrl(*url);
  return 0;
}
