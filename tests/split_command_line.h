// The standard rules by which a Windows program splits its command line into arguments
// (after the program name): 2n backslashes and a quote give n backslashes and toggle quoting;
// 2n+1 backslashes and a quote give n backslashes and a literal quote; other backslashes are
// literal; unquoted spaces and tabs separate arguments.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quenmark::testing {

// Awkward arguments that the standard command-line rules must give back unchanged.
inline const std::vector<std::string> kAwkwardArguments = {
    "plain",
    "",
    "with space",
    "tab\there",
    "C:\\Program Files\\Quenmark\\app\\src\\velthorn-server.mjs",
    "trailing\\",
    "trailing space\\",
    "two\\\\",
    "\"",
    "a\"b",
    "a\\\"b",
    "\\\\\"\\",
    "\"\"",
    "a\\b c",
    "Zoë Brandt\\AppData",
    "ends with quote\"",
};

inline std::vector<std::string> splitCommandLine(std::string_view line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
      std::size_t backslashes = 0;
      while (i < line.size() && line[i] == '\\') {
        ++backslashes;
        ++i;
      }
      if (i < line.size() && line[i] == '"') {
        arg.append(backslashes / 2, '\\');
        if (backslashes % 2 == 1) {
          arg += '"';
        } else if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg += '"';  // a doubled quote inside quotes stands for one
          ++i;
        } else {
          quoted = !quoted;
        }
        ++i;
      } else {
        arg.append(backslashes, '\\');
        if (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) arg += line[i++];
      }
    }
    out.push_back(arg);
  }
  return out;
}

}  // namespace quenmark::testing
