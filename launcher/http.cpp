// The HTTP grammar the probe needs, free of any socket: absolute http:// addresses, Location
// headers resolved against the request that got them, and the response head.
#include <algorithm>
#include <charconv>
#include <string>
#include <vector>

#include "launcher.h"

namespace quenmark {
namespace {

// Folds ASCII letters only, whatever the locale, so bytes outside A to Z pass through unchanged.
char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

std::string_view dropFragment(std::string_view s) {
  return s.substr(0, s.find('#'));
}

// Removes "." and ".." segments from an absolute path, keeping a trailing slash.
std::string removeDotSegments(std::string_view path) {
  // The segments are views into path, so nothing is copied until the result is joined below.
  std::vector<std::string_view> segments;
  std::size_t i = 1;  // path begins with '/'
  bool trailingSlash = false;
  // The bound is inclusive so that a path ending in '/' yields one last empty segment, which puts
  // the slash back: "/a/" gives "a" and "", joined as "/a/".
  while (i <= path.size()) {
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view seg = path.substr(i, end - i);
    // Only the last segment's value survives the loop: a path that ends in a dot segment names a
    // folder, so "/a/b/.." becomes "/a/", not "/a".
    trailingSlash = (seg == "." || seg == "..");
    if (seg == "..") {
      // A ".." with nothing left to remove is dropped, so the path cannot climb above the root:
      // "/../x" becomes "/x".
      if (!segments.empty()) segments.pop_back();
    } else if (seg != ".") {
      segments.push_back(seg);
    }
    i = end + 1;
  }
  std::string out;
  for (std::string_view seg : segments) {
    out += '/';
    out += seg;
  }
  if (trailingSlash || out.empty()) out += '/';
  return out;
}

// A request target ("/path?query", or "?query" for the root) with the "." and ".." segments gone
// from its path and the query kept as it stands: the one normal form of every target we send.
std::string normalizedTarget(std::string_view target) {
  // The query is split off first, so dots and slashes inside it are never taken for path segments.
  const std::size_t q = target.find('?');
  const std::string_view path = target.substr(0, q);
  return removeDotSegments(path.empty() ? "/" : path) +
         std::string(q == std::string_view::npos ? "" : target.substr(q));
}

}  // namespace

std::optional<Url> parseHttpUrl(std::string_view text) {
  constexpr std::string_view kScheme = "http://";
  if (text.size() < kScheme.size() || !equalsIgnoreCase(text.substr(0, kScheme.size()), kScheme)) {
    return std::nullopt;
  }
  text = dropFragment(text.substr(kScheme.size()));
  // npos is the largest value, so min picks whichever delimiter comes first, and stays npos when
  // neither is there; the authority is then the whole text.
  const std::size_t authorityEnd = std::min(text.find('/'), text.find('?'));
  const std::string_view authority = text.substr(0, authorityEnd);
  const std::string_view rest =
      authorityEnd == std::string_view::npos ? std::string_view() : text.substr(authorityEnd);
  // An address with user information is refused outright rather than stripped.
  if (authority.find('@') != std::string_view::npos) return std::nullopt;

  Url url;
  std::string_view portText;
  // An IPv6 literal: its own colons would confuse the port search, so the port is looked for only
  // after the bracket. "[::1]:8080" gives host "::1", without brackets, and port text "8080".
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    url.host = std::string(authority.substr(1, close - 1));
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      portText = after.substr(1);
    }
    if (url.host.find(':') == std::string::npos) return std::nullopt;
  } else {
    const std::size_t colon = authority.find(':');
    url.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) portText = authority.substr(colon + 1);
    if (url.host.find_first_not_of("0123456789.") != std::string::npos) {
      // Names are never looked up; "localhost" is the one name the launcher knows.
      if (!equalsIgnoreCase(url.host, "localhost")) return std::nullopt;
      url.host = "127.0.0.1";
    }
  }
  if (url.host.empty()) return std::nullopt;
  if (!portText.empty()) {
    int port = 0;
    // from_chars stops at the first character that does not fit and reports overflow as an error,
    // so comparing end with the text's end refuses "80x", and the range check refuses "0", "-1"
    // and "65536".
    const auto [end, err] =
        std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (err != std::errc() || end != portText.data() + portText.size() || port < 1 || port > 65535)
      return std::nullopt;
    url.port = port;
  }
  url.target = normalizedTarget(rest);
  return url;
}

// Only the absolute and "//host" forms can fail, through parseHttpUrl; every other form keeps the
// base's host and port and changes at most the target. The base's target must begin with '/'.
std::optional<Url> resolveLocation(const Url& base, std::string_view location) {
  location = dropFragment(trim(location));
  // A scheme is letters, digits, '+', '-' or '.' before the first ':' and ahead of any '/'.
  const std::size_t colon = location.find(':');
  if (colon != std::string_view::npos && colon > 0 &&
      location.substr(0, colon).find_first_of("/?") == std::string_view::npos) {
    const std::string_view scheme = location.substr(0, colon);
    const bool schemeLike = std::all_of(scheme.begin(), scheme.end(), [](char c) {
      return isTokenChar(c) && c != '!' && c != '#';
    });
    if (schemeLike) return parseHttpUrl(location);
  }
  // This has to come before the test for a single '/', which would otherwise take the host for
  // part of a path.
  if (location.substr(0, 2) == "//") return parseHttpUrl("http:" + std::string(location));

  Url next = base;
  const std::size_t baseQuery = base.target.find('?');
  // The base's own query never carries over, except when the location is empty (or only a
  // fragment) and the base is returned as it is.
  const std::string basePath = base.target.substr(0, baseQuery);
  if (location.empty()) return next;
  if (location.front() == '?') {
    next.target = normalizedTarget(basePath + std::string(location));
  } else if (location.front() == '/') {
    next.target = normalizedTarget(location);
  } else {
    // The location replaces what follows the last slash of the base path: "../login" against
    // "/api/health" becomes "/api/../login", then "/login".
    next.target =
        normalizedTarget(basePath.substr(0, basePath.rfind('/') + 1) + std::string(location));
  }
  return next;
}

// Keeps nothing between calls and reads from the first byte each time, so after an incomplete
// answer the caller passes all the bytes so far, not just the new ones.
ResponseHead parseHead(std::string_view bytes) {
  ResponseHead head;
  using State = ResponseHead::State;
  // Anything that cannot be the start of an HTTP/1.x status line is refused at once.
  constexpr std::string_view kVersion = "HTTP/1.";
  // Only as many bytes as have arrived are compared: "HTT" may still become a status line and
  // stays incomplete, while "HTX" is refused already.
  const std::size_t prefix = std::min(bytes.size(), kVersion.size());
  if (bytes.substr(0, prefix) != kVersion.substr(0, prefix)) {
    head.state = State::malformed;
    return head;
  }

  std::size_t pos = 0;
  bool first = true;
  for (;;) {
    const std::size_t newline = bytes.find('\n', pos);
    if (newline == std::string_view::npos) {
      // At kMaxHead bytes without an end, more input could not help, so incomplete is only
      // answered while there is room for more.
      head.state = bytes.size() >= kMaxHead ? State::malformed : State::incomplete;
      return head;
    }
    std::string_view line = bytes.substr(pos, newline - pos);
    // A line may end in a bare newline as well as in CR LF.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = newline + 1;
    // Checked per line, since the buffer may hold body bytes too: a head of exactly kMaxHead bytes
    // passes, however much follows it.
    if (pos > kMaxHead) {
      head.state = State::malformed;
      return head;
    }
    if (first) {
      first = false;
      // "HTTP/1.x 200" followed by a space and a reason, or by nothing.
      if (line.size() < 12 || !isDigit(line[7]) || line[8] != ' ' || !isDigit(line[9]) ||
          !isDigit(line[10]) || !isDigit(line[11]) || (line.size() > 12 && line[12] != ' ')) {
        head.state = State::malformed;
        return head;
      }
      head.status = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
      // Three digits can still spell "099"; refusing it keeps the status of a complete head within
      // 100 to 999.
      if (head.status < 100) {
        head.state = State::malformed;
        return head;
      }
      continue;
    }
    if (line.empty()) {
      head.state = State::complete;
      // Counts the blank line as well, so this is also the offset of the first body byte.
      head.length = pos;
      return head;
    }
    if (line.front() == ' ' || line.front() == '\t') continue;  // folded continuation
    const std::size_t colon = line.find(':');
    // A line without a colon, or with nothing before it, is no header, and one such line fails the
    // whole head.
    if (colon == 0 || colon == std::string_view::npos) {
      head.state = State::malformed;
      return head;
    }
    const std::string_view name = line.substr(0, colon);
    // A space is no token character, so "Location : /x" is refused too.
    if (!std::all_of(name.begin(), name.end(), isTokenChar)) {
      head.state = State::malformed;
      return head;
    }
    // The first Location wins, even an empty one; later ones are checked for form but not kept.
    if (!head.location && equalsIgnoreCase(name, "location")) {
      head.location = std::string(trim(line.substr(colon + 1)));
    }
  }
}

// 300 and 304 are left out, since neither tells the client to follow a Location by itself.
bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace quenmark
