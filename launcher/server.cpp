// What the server is given: the install layout and its environment.
#include <algorithm>
#include <cstdio>
#include <string>
#include <unordered_set>
#include <utility>

#include "launcher.h"
#include "system.h"

namespace quenmark {
namespace {

// The name of an environment entry: up to its first '=', not counting a leading one.
std::string_view entryName(std::string_view entry) {
  const std::size_t eq = entry.find('=', 1);
  return entry.substr(0, eq);
}

// ASCII folding is enough: the system keeps no two names in one environment that it counts
// as the same, so duplicates only arise against the three names we add, which are ASCII. A
// non-ASCII name differing from an inherited one only in case is kept, as the system would.
std::string foldCase(std::string_view name) {
  std::string folded(name);
  for (char& c : folded)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return folded;
}

}  // namespace

Layout layoutFrom(std::string_view executable, PathStyle style, std::string_view runtimeName) {
  const std::string install = parentDir(executable, style);
  Layout paths;
  paths.runtime = joinPath({install, "runtime", runtimeName}, style);
  paths.app = joinPath({install, "app"}, style);
  paths.script = joinPath({paths.app, "src", "velthorn-server.mjs"}, style);
  return paths;
}

std::optional<Layout> layout() {
  const platform::Result<std::string> self = platform::ownExecutable();
  if (!self || !isAbsolute(*self, platform::kPathStyle)) return std::nullopt;
  return layoutFrom(*self, platform::kPathStyle, platform::kRuntimeName);
}

std::vector<std::string> mergeEnvironment(const std::vector<std::string>& entries,
                                          bool ignoreCase) {
  // Walk backwards so the first sighting of a name is its last occurrence.
  std::unordered_set<std::string> seen;
  std::vector<std::string> kept;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    const std::string_view name = entryName(*it);
    if (seen.insert(ignoreCase ? foldCase(name) : std::string(name)).second) kept.push_back(*it);
  }
  return {kept.rbegin(), kept.rend()};
}

std::vector<std::string> sortEnvironment(std::vector<std::string> entries) {
  // Windows compares the names ordinally after upper-casing them; UTF-16 code units, not code
  // points, decide past U+D7FF. The keys are made once, not at every comparison.
  std::vector<std::pair<std::u16string, std::string>> keyed;
  keyed.reserve(entries.size());
  for (std::string& e : entries) {
    keyed.emplace_back(utf16FromWtf8(foldCase(entryName(e))), std::move(e));
  }
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 0; i < keyed.size(); ++i) entries[i] = std::move(keyed[i].second);
  return entries;
}

std::string quoteArgument(std::string_view argument) {
  if (!argument.empty() && argument.find_first_of(" \t\"") == std::string_view::npos) {
    return std::string(argument);
  }
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes count only before a quote: there each stands for two, and the quote is escaped.
    out.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  out.append(2 * backslashes, '\\');  // ahead of the closing quote
  out += '"';
  return out;
}

std::string commandLine(const std::vector<std::string>& arguments) {
  std::string line;
  for (const std::string& a : arguments) {
    if (!line.empty()) line += ' ';
    line += quoteArgument(a);
  }
  return line;
}

std::vector<std::string> serverEnvironment(std::vector<std::string> inherited,
                                           std::string_view dataFolder, bool ignoreCase) {
  inherited.push_back("VELTHORN_DATA_DIR=" + std::string(dataFolder));
  inherited.emplace_back(kPortEntry);
  inherited.emplace_back("VELTHORN_PACKAGED=1");
  return mergeEnvironment(inherited, ignoreCase);
}

std::string endingText(const platform::Ending& ending, std::string_view signal) {
  if (ending.bySignal) return "the server was killed by " + std::string(signal);
  char status[16];
  std::snprintf(status, sizeof status, ending.code > 0xFFFF ? "0x%08X" : "%u",
                static_cast<unsigned>(ending.code));
  return std::string("the server ended with status ") + status;
}

namespace {

// Text from outside in a line of ours: control characters as '?', so one line stays one line.
std::string printable(std::string_view text) {
  std::string out;
  for (const char c : text) out += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c;
  return out;
}

}  // namespace

std::string stopText(const platform::StopAsker& asker) {
  if (asker.sender <= 0) return asker.what;
  const std::string pid = std::to_string(asker.sender);
  if (asker.byStopArgument) return asker.what + " from --stop (pid " + pid + ")";
  if (asker.program.empty()) return asker.what + " from pid " + pid;
  return asker.what + " from " + printable(asker.program) + " (pid " + pid + ")";
}

std::string leftoverText(const platform::Leftover& left) {
  std::string known = left.program.empty() ? "" : printable(left.program) + ", ";
  return "pid " + std::to_string(left.pid) + " (" + known + printable(left.user) + ")";
}

}  // namespace quenmark
