// What both end-to-end programs read from a run: the log's lines, the launcher's own messages,
// and a bounded wait for a condition.
#pragma once

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace quenmark::testing {

inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The launcher's own lines: a time stamp, one space, the message.
inline std::vector<std::string> launcherMessages(const std::string& log) {
  static const std::regex kLine(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d) (.*)$)");
  std::vector<std::string> out;
  for (const std::string& l : lines(log)) {
    std::smatch m;
    if (std::regex_match(l, m, kLine)) out.push_back(m[2]);
  }
  return out;
}

template <typename F>
bool waitFor(F done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

}  // namespace quenmark::testing
