// The log: one file per user, "launcher.log" in the data folder, that the launcher and the
// server append to. Its lines are made here (log.cpp, tested by tables) and written through
// the file calls of log_posix.cpp and log_windows.cpp.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform.h"

namespace quenmark {
namespace platform {

// Opens the file for appending (created with mode 0600 where modes apply), never blocking and
// only as a regular file (POSIX: not a FIFO of that name). Every write
// through it, and through the copies the server gets as its output, lands at the end. It is
// opened for reading too where the file's permissions allow, so that fileEnd can look.
Result<Handle> openAppend(const std::string& path);
struct FileEnd {
  std::uint64_t size = 0;
  std::optional<char> last;  // the last byte; none in an empty file
};
// Where the file ends.
Result<FileEnd> fileEnd(const Handle& file);
// Writes the bytes with one call: how many were written.
Result<std::size_t> writeOnce(const Handle& file, std::string_view bytes);
// The file's size.
Result<std::uint64_t> fileSize(const Handle& file);
// The local time, for a line's stamp.
struct LocalTime {
  int year, month, day, hour, minute, second;
  int offsetSeconds;  // east of UTC
};
LocalTime localNow();

}  // namespace platform

// RFC 3339 to the second in local time: "2026-12-15T21:04:05+01:00", "...Z" at offset zero.
std::string formatTimestamp(const platform::LocalTime& time);
// The time stamp, a space, the filled-in message with its control bytes escaped
// (escapeControls) and a line feed: one line, whatever the texts put into it hold.
std::string formatLogLine(const platform::LocalTime& time, const char* format, std::va_list args);
// What a line goes into the log as: after a log that does not end a line (the server's output
// without its final line feed), a line feed first, so that the line starts one.
std::string lineAfter(std::optional<char> lastByte, std::string_view line);
// Opens "launcher.log" in the data folder after creating the folder. A failure gives the first
// cause: the folder's, else the file's.
platform::Result<platform::Handle> openLog(const std::string& dataFolder);
// Writes one time-stamped line in one write, starting a line. The log only grows: a line it
// does not take whole stays as far as it got (the next one starts a line after it), and goes
// whole to writeOutsideLog as well, as every line does when there is no log.
void logf(const platform::Handle& log, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

}  // namespace quenmark
