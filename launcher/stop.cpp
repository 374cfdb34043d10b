// The pure pieces of `--stop`: the argument, and the record a launcher leaves of itself.
#include <charconv>

#include "launcher.h"

namespace quenmark {

bool asksToStop(const std::vector<std::string>& arguments) {
  for (const std::string& a : arguments) {
    if (a == "--stop") return true;
  }
  return false;
}

std::string launchersText(const std::vector<long>& pids) {
  std::string text = pids.size() == 1 ? "the launcher (pid " : "the launchers (pids ";
  for (std::size_t i = 0; i < pids.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(pids[i]);
  }
  return text + ")";
}

// Written so that parseLauncherRecord can read it back: pid 412, start 9000 and boot "b1" give
// "412 9000 b1", then the path on its own line.
std::string launcherRecordText(const RecordedLauncher& record) {
  return std::to_string(record.pid) + " " + std::to_string(record.started) + " " + record.boot +
         "\n" + record.executable + "\n";
}

namespace {

// A decimal number, then the separator; advances past both.
template <typename N>
bool number(std::string_view& text, N& out, char separator) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // A number that runs to the end of the text fails, since its separator is missing; testing that
  // first keeps *end inside the text.
  if (ec != std::errc{} || end == text.data() || end == text.data() + text.size() ||
      *end != separator) {
    return false;
  }
  text.remove_prefix(static_cast<std::size_t>(end - text.data()) + 1);
  return true;
}

}  // namespace

std::optional<RecordedLauncher> parseLauncherRecord(std::string_view text) {
  RecordedLauncher r;
  // Each call consumes its field, so the order here must match launcherRecordText.
  if (!number(text, r.pid, ' ') || r.pid <= 0 || !number(text, r.started, ' ')) return {};
  const std::size_t lineEnd = text.find('\n');
  if (lineEnd == std::string_view::npos || lineEnd == 0) return {};
  r.boot = std::string(text.substr(0, lineEnd));
  if (r.boot.find(' ') != std::string::npos) return {};
  text.remove_prefix(lineEnd + 1);
  // The path needs at least one character and its closing newline, so a record cut short is
  // refused. Newlines inside the path are kept.
  if (text.size() < 2 || text.back() != '\n') return {};
  r.executable = std::string(text.substr(0, text.size() - 1));
  return r;
}

std::optional<unsigned long long> startTimeInStat(std::string_view stat) {
  // The last ')' counts because the program's name may itself hold spaces and parentheses, as in
  // "7 (a) b) S 1".
  const std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return {};
  // After ") ": state (field 3), then fields 4 to 21, then the start time.
  std::string_view rest = stat.substr(close + 1);
  // Nineteen passes drop fields 3 to 21, which leaves field 22 in front; text that ends sooner
  // gives nothing.
  for (int field = 3; field < 22; ++field) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    const std::size_t end = rest.find(' ');
    if (end == std::string_view::npos) return {};
    rest.remove_prefix(end);
  }
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  unsigned long long started = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), started);
  if (ec != std::errc{} || end == rest.data() ||
      (end != rest.data() + rest.size() && *end != ' ' && *end != '\n')) {
    return {};
  }
  return started;
}

bool sameExecutable(std::string_view recorded, std::string_view now) {
  constexpr std::string_view kDeleted = " (deleted)";
  if (now == recorded) return true;
  // Linux adds this suffix to a running program's link once its file is removed. The length check
  // stops "/opt/q" from matching "/opt/q2 (deleted)": 6 + 10 is 16, not 17.
  return now.size() == recorded.size() + kDeleted.size() && now.starts_with(recorded) &&
         now.ends_with(kDeleted);
}

}  // namespace quenmark
