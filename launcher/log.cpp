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

platform::Result<platform::Handle> openLog(const std::string& dataFolder) {
  // The open is tried even where the folder could not be made: it may be there all the same.
  const platform::Result<void> made = platform::makeDirs(dataFolder);
  platform::Result<platform::Handle> log =
      platform::openAppend(joinPath({dataFolder, "launcher.log"}, platform::kPathStyle));
  if (!log && !made) return made.error();
  return log;
}

void logf(const platform::Handle& log, const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  const std::string line = formatLogLine(platform::localNow(), format, args);
  va_end(args);
  // Without a log the line still goes somewhere a user or a helper can find it: a Linux
  // desktop keeps a started program's standard error in the session's journal.
  if (!log.valid()) {
    platform::writeOutsideLog(line);
    return;
  }
  // The server writes into the same file: its output may end without a line feed, so ours
  // starts a line after it. A log whose end cannot be read gets the line as it is.
  const platform::Result<platform::FileEnd> end = platform::fileEnd(log);
  const std::string bytes = end ? lineAfter(end->last, line) : line;
  // A full disk or the file-size limit takes part of a line or none of it. Nothing is cut
  // back (the server may have appended meanwhile); the whole line goes elsewhere too.
  const platform::Result<std::size_t> written = platform::writeOnce(log, bytes);
  if (!written || *written != bytes.size()) platform::writeOutsideLog(line);
}

}  // namespace quenmark
