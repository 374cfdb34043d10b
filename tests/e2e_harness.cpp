// The harness's parts that are the same on every platform: text, the server's view, the
// install, the launcher's environment, what a run leaves and the waits for it, and the end of
// each test.
#include <algorithm>
#include <cstdlib>
#include <regex>
#include <string>

#include "e2e_harness.h"

namespace quenmark::e2e {

std::string utf8(const fs::path& p) {
  // u8string() gives UTF-8 whatever the system's narrow encoding is; its char8_t units do not
  // convert to a std::string by themselves, so they are copied one by one.
  const std::u8string s = p.u8string();
  return {s.begin(), s.end()};
}

fs::path pathFrom(std::string_view utf8) {
  // make_preferred turns '/' into '\' on Windows and changes nothing on POSIX.
  return fs::path(std::u8string(utf8.begin(), utf8.end())).make_preferred();
}

namespace {

// Reads the JSON string starting at the quote at `at`; nothing when there is none.
std::optional<std::string> jsonStringAt(const std::string& json, std::size_t& at) {
  // `at` stays where it was when no string starts here, which lets jsonStrings stop at the ']' or
  // at an element of another kind.
  if (at >= json.size() || json[at] != '"') return std::nullopt;
  std::string out;
  const auto unit = [&](std::size_t from) {
    return static_cast<char32_t>(std::strtoul(json.substr(from, 4).c_str(), nullptr, 16));
  };
  // Each branch leaves `at` on the last character it used, and the loop's own step moves past it.
  for (++at; at < json.size() && json[at] != '"'; ++at) {
    if (json[at] != '\\') {
      out += json[at];
      continue;
    }
    const char e = json[++at];
    if (e == 'u') {
      char32_t c = unit(at + 1);
      at += 4;
      // A pair of escaped surrogates is one character; a lone one stays itself.
      if (c >= 0xD800 && c < 0xDC00 && json.compare(at + 1, 2, "\\u") == 0) {
        // `at` is on the last digit of the first escape, so the second one's backslash is at +1,
        // its 'u' at +2 and its digits start at +3.
        const char32_t low = unit(at + 3);
        if (low >= 0xDC00 && low < 0xE000) {
          // For D83D DE00: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
          c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
          at += 6;
        }
      }
      appendWtf8(out, c);
    } else {
      // The two strings pair up by position; an escaped character not in kFrom, such as a quote, a
      // backslash or a slash, stands for itself.
      constexpr std::string_view kFrom = "nrtbf", kTo = "\n\r\t\b\f";
      const std::size_t k = kFrom.find(e);
      out += k == std::string_view::npos ? e : kTo[k];
    }
  }
  // Steps over the closing quote, so that the caller finds the ',' or ']' that follows.
  ++at;
  return out;
}

}  // namespace

std::optional<std::string> jsonString(const std::string& json, const std::string& key) {
  // Finds the key at any depth, and only with no space around the colon, as JSON.stringify writes
  // it without an indent.
  std::size_t at = json.find("\"" + key + "\":");
  if (at == std::string::npos) return std::nullopt;
  // The 3 is two quotes and the colon; jsonStrings adds 4 because its pattern has the '[' too.
  at += key.size() + 3;
  return jsonStringAt(json, at);
}

std::vector<std::string> jsonStrings(const std::string& json, const std::string& key) {
  std::vector<std::string> out;
  std::size_t at = json.find("\"" + key + "\":[");
  if (at == std::string::npos) return out;
  at += key.size() + 4;
  // Ends at the first thing that is not a string and keeps what was read up to there. An empty
  // array and an absent key both give an empty list.
  while (std::optional<std::string> s = jsonStringAt(json, at)) {
    out.push_back(*s);
    if (at < json.size() && json[at] == ',') ++at;
  }
  return out;
}

std::optional<long> jsonNumber(const std::string& json, const std::string& key) {
  const std::size_t at = json.find("\"" + key + "\":");
  if (at == std::string::npos) return std::nullopt;
  // atol stops at the first character that is no digit, so the ',' or '}' behind the number does
  // no harm; a value that is not a number, a quoted one included, reads as 0.
  return std::atol(json.c_str() + at + key.size() + 3);
}

Lines joined(std::initializer_list<Lines> parts) {
  Lines out;
  for (const Lines& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

long countStartingWith(const std::vector<std::string>& messages, const std::string& prefix) {
  return std::count_if(messages.begin(), messages.end(),
                       [&](const std::string& m) { return m.rfind(prefix, 0) == 0; });
}

std::string lastMessage(const std::string& log) {
  const std::vector<std::string> messages = launcherMessages(log);
  return messages.empty() ? std::string() : messages.back();
}

// ---- the fixture

void InstalledLauncher::TearDown() {
  // Whatever a failed test left behind must not hold port 3900 for the next one.
  releaseHeld();
  // The launchers go before the server, so that neither is left to act on the server's end or to
  // log it.
  firstLauncher.kill();
  secondLauncher.kill();
  // The launcher started this server, not the test, so its pid has to come from the log.
  if (const std::optional<long> pid = serverPid()) Process::watch(*pid).kill();
  // The server as it reports itself: on Windows the recording runtime's real one is a process
  // of its own.
  if (const std::optional<long> pid = jsonNumber(view(), "pid")) Process::watch(*pid).kill();
  grandchild().kill();
  for (const Process& p : ownServers_) p.kill();
  waitFor([] { return !listening(); }, 3s);
  // Last: nothing of the run writes to the log any more.
  copyLogForComparison();
}

Lines comparableLines(const std::vector<std::string>& messages, const std::string& root) {
  // Group 1 keeps the word, and a whole list becomes a single N: "pid 12" gives "pid N", "pids 12,
  // 34" gives "pids N".
  static const std::regex kPid(R"((pids? )\d+(, \d+)*)");
  Lines out;
  for (std::string m : messages) {
    // An empty root would be found at position 0 every time and the loop would not end, hence the
    // check.
    for (std::size_t at; !root.empty() && (at = m.find(root)) != std::string::npos;) {
      m.replace(at, root.size(), "{root}");
    }
    out.push_back(std::regex_replace(m, kPid, "$1N"));
  }
  return out;
}

void InstalledLauncher::copyLogForComparison() const {
  const char* folder = std::getenv("QUENMARK_E2E_LOGS");
  if (folder == nullptr || *folder == '\0') return;
  const ::testing::TestInfo* row = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(row->test_suite_name()) + "." + row->name();
  // Names of parameterized tests contain '/', which would be read as folders:
  // "Rows/Suite.Case/name" becomes "Rows-Suite.Case-name".
  std::replace(name.begin(), name.end(), '/', '-');
  std::string text;
  for (const std::string& line : comparableLines(messages(), utf8(root()))) text += line + "\n";
  makeFolders(pathFrom(folder));
  spit(pathFrom(folder) / (name + ".log"), text);
}

void InstalledLauncher::layOut(const fs::path& folder) {
  if (!install_.empty()) removeTree(install_);
  // Set before the copies below, because script() builds its path from install_.
  install_ = folder;
  makeFolders(install_ / "runtime");
  makeFolders(install_ / "app" / "src");
  copyFile(buildFile(QUENMARK_BINARY), program());
  placeRuntime(runtime());
  copyFile(buildFile(FIXTURE_SERVER), script());
}

long InstalledLauncher::ownServerPid() const {
  return ownServers_.empty() ? 0 : ownServers_.back().pid();
}

// ---- the environment

void InstalledLauncher::setEnv(std::string_view name, std::string_view value) {
  // Drops every entry of that name first, duplicates made by addEnv included, so that exactly one
  // is left, at the end of the list.
  unsetEnv(name);
  addEnv(std::string(name) + "=" + std::string(value));
}

void InstalledLauncher::unsetEnv(std::string_view name) {
  std::erase_if(env_, [&](const std::string& entry) { return named(entry, name); });
}

void InstalledLauncher::addEnv(std::string entry) {
  env_.push_back(std::move(entry));
}

// ---- what a run leaves

std::optional<long> InstalledLauncher::serverPid() const {
  for (const std::string& m : messages()) {
    // 12 is the length of "started pid ". The first such line counts, even when a later one names
    // another server.
    if (m.rfind("started pid ", 0) == 0) return std::atol(m.c_str() + 12);
  }
  return std::nullopt;
}

Process InstalledLauncher::server() const {
  Process p;
  // The wait's result is not looked at: when patience() runs out, the Process returned is an
  // invalid one, which callers can tell by valid().
  waitFor(
      [&] {
        if (const std::optional<long> pid = serverPid()) p = Process::watch(*pid);
        return p.valid();
      },
      patience());
  return p;
}

Process InstalledLauncher::grandchild() const {
  const std::optional<std::string> pid = jsonString(view(), "grandchild");
  return pid ? Process::watch(std::atol(pid->c_str())) : Process();
}

std::vector<std::string> InstalledLauncher::runtimeEnvironment() const {
  std::vector<std::string> out;
  const std::string raw = record("runtime-env");
  // Each entry ends with a NUL, and text after the last NUL is not taken as an entry.
  for (std::size_t start = 0, end; (end = raw.find('\0', start)) != std::string::npos;
       start = end + 1) {
    out.push_back(raw.substr(start, end - start));
  }
  return out;
}

::testing::AssertionResult InstalledLauncher::matchLines(
    const std::vector<std::string>& got, const std::vector<std::string>& wanted) const {
  bool same = got.size() == wanted.size();
  std::string report;
  // Runs to the longer of the two lists, so that the report shows missing and surplus lines
  // against "(nothing)".
  for (std::size_t i = 0; i < std::max(got.size(), wanted.size()); ++i) {
    const std::string w = i < wanted.size() ? expand(wanted[i]) : "(nothing)";
    const std::string& g = i < got.size() ? got[i] : "(nothing)";
    // Both index checks are needed: without them a wanted "*" would accept the "(nothing)" that
    // stands in for a missing line. "started pid *" takes "started pid 42", as only the part
    // before the '*' is compared.
    const bool match =
        i < wanted.size() && i < got.size() &&
        (!w.empty() && w.back() == '*' ? g.rfind(w.substr(0, w.size() - 1), 0) == 0 : g == w);
    same = same && match;
    report += (match ? "  " : "! ") + g + (match ? "" : "\n  wanted " + w) + "\n";
  }
  if (same) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the lines differ (!):\n" << report;
}

::testing::AssertionResult InstalledLauncher::matchFirstLines(
    const std::vector<std::string>& got, const std::vector<std::string>& wanted) const {
  // With too few lines there is no range of that size to cut out; matchLines then compares them
  // all and reports what is missing.
  if (got.size() <= wanted.size()) return matchLines(got, wanted);
  return matchLines({got.begin(), got.begin() + static_cast<long>(wanted.size())}, wanted);
}

::testing::AssertionResult InstalledLauncher::matchLastLines(
    const std::vector<std::string>& got, const std::vector<std::string>& wanted) const {
  if (got.size() <= wanted.size()) return matchLines(got, wanted);
  return matchLines({got.end() - static_cast<long>(wanted.size()), got.end()}, wanted);
}

std::string InstalledLauncher::expand(std::string message) const {
  const auto fill = [&](std::string_view placeholder, const std::string& value) {
    // Searches again from the start after each replacement, so a value must not contain its own
    // placeholder.
    for (std::size_t at; (at = message.find(placeholder)) != std::string::npos;) {
      message.replace(at, placeholder.size(), value);
    }
  };
  // Comes before the fills, because the error text may itself bring in a {runtime} for them to
  // replace. Only the first {error N} in a line is expanded.
  if (const std::size_t at = message.find("{error "); at != std::string::npos) {
    const std::size_t end = message.find('}', at);
    // The system's "%1" stands for the program the launcher tried to start.
    std::string error = errorText(std::strtoul(message.c_str() + at + 7, nullptr, 10));
    for (std::size_t p; (p = error.find("%1")) != std::string::npos;)
      error.replace(p, 2, "{runtime}");
    message.replace(at, end + 1 - at, error);
  }
  fill("{install}", utf8(install()));
  fill("{runtime}", utf8(runtime()));
  fill("{app}", utf8(app()));
  return message;
}

::testing::AssertionResult InstalledLauncher::browserOpenedWithin(milliseconds limit) const {
  if (waitFor([&] { return browserOpened(); }, limit)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "no browser hand-off recorded; log:\n" << log();
}

std::optional<Dialog> InstalledLauncher::awaitDialog(const Process& of, milliseconds limit) const {
  std::optional<Dialog> d;
  // Each try overwrites `d`, so after a timeout it holds the last try's result: nothing.
  waitFor([&] { return (d = dialogOf(of)).has_value(); }, limit);
  return d;
}

}  // namespace quenmark::e2e
