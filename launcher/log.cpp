// The launcher log: time stamps, line formatting and the one-write logf.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "launcher.h"
#include "log.h"
#include "system.h"

namespace quenmark {

std::string formatTimestamp(const platform::LocalTime& t) {
  char stamp[40];
  int n = std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d", t.year, t.month,
                        t.day, t.hour, t.minute, t.second);
  // RFC 3339 offsets have no seconds; historic offsets that do are cut to the minute.
  const int offsetMinutes = t.offsetSeconds / 60;
  if (offsetMinutes == 0) {
    std::snprintf(stamp + n, sizeof stamp - n, "Z");
  } else {
    const int magnitude = std::abs(offsetMinutes);
    std::snprintf(stamp + n, sizeof stamp - n, "%c%02d:%02d", offsetMinutes < 0 ? '-' : '+',
                  magnitude / 60, magnitude % 60);
  }
  return stamp;
}

std::string formatLogLine(const platform::LocalTime& time, const char* format, std::va_list args) {
  std::string line = formatTimestamp(time);
  line += ' ';
  std::va_list copy;
  va_copy(copy, args);
  const int size = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (size > 0) {
    std::string message(static_cast<std::size_t>(size) + 1, '\0');
    std::vsnprintf(message.data(), message.size(), format, args);
    message.resize(static_cast<std::size_t>(size));
    // Here, where every line is made, and not at each text that goes into one: no caller can
    // forget it, and the launcher's own formats hold no control bytes to change.
    line += escapeControls(message);
  }
  line += '\n';
  return line;
}

std::string lineAfter(std::optional<char> lastByte, std::string_view line) {
  std::string bytes;
  if (lastByte && *lastByte != '\n') bytes += '\n';
  bytes += line;
  return bytes;
}

std::optional<std::uint64_t> takeBackTo(std::uint64_t before, std::size_t intended,
                                        long long written, std::uint64_t now) {
  if (written <= 0 || static_cast<std::uint64_t>(written) >= intended) return std::nullopt;
  if (now != before + static_cast<std::uint64_t>(written)) return std::nullopt;
  return before;
}

platform::Handle openLog(const std::string& dataFolder) {
  platform::makeDirs(dataFolder);
  platform::Result<platform::Handle> log =
      platform::openAppend(joinPath({dataFolder, "launcher.log"}, platform::kPathStyle));
  return log ? std::move(*log) : platform::Handle{};
}

void logf(const platform::Handle& log, const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  const std::string line = formatLogLine(platform::localNow(), format, args);
  va_end(args);
  // Without a log the line still goes somewhere a user or a helper can find it: a Linux
  // desktop keeps a started program's standard error in the session's journal.
  if (!log.valid()) {
    platform::writeStandardError(line);
    return;
  }
  // The server writes into the same file: its output may end without a line feed, and a
  // write of ours cut short would glue the next line to a fragment. A log whose end cannot be
  // read gets the line as it is. A write or cut that fails has nowhere else to go: standard
  // error is for a launcher without a log.
  const platform::Result<platform::FileEnd> end = platform::fileEnd(log);
  if (!end) {
    static_cast<void>(platform::writeOnce(log, line));
    return;
  }
  const std::string bytes = lineAfter(end->last, line);
  const platform::Result<std::size_t> written = platform::writeOnce(log, bytes);
  // A write comes out short on a full disk or at the file-size limit, where the server's
  // writes fail as well; one of its that did land since leaves our fragment where it is.
  const platform::Result<std::uint64_t> now = platform::fileSize(log);
  if (!now) return;
  const long long count = written ? static_cast<long long>(*written) : -1;
  if (const std::optional<std::uint64_t> size = takeBackTo(end->size, bytes.size(), count, *now)) {
    static_cast<void>(platform::truncateFile(log, *size));
  }
}

}  // namespace quenmark
