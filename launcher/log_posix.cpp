// The POSIX bodies of the log file: opened for appending only as a regular file, written
// with one call each, and stamped with the local time.
#include <sys/stat.h>

#include <ctime>
#include <string>

#include "log.h"
#include "posix_internal.h"

namespace quenmark {
namespace platform {

Result<Handle> openAppend(const std::string& path) {
  // Without blocking: a FIFO of that name would hold the open until a reader came. Only a
  // regular file is kept; anything else means running without a log. Readable, so that a line
  // can see where the file ends; a log that may only be written is still a log.
  constexpr int kFlags = O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK;
  Handle file(::open(path.c_str(), O_RDWR | kFlags, 0600));
  if (!file.valid() && errno == EACCES) {
    file = Handle(::open(path.c_str(), O_WRONLY | kFlags, 0600));
  }
  if (!file.valid()) return errnoError(errno);
  struct stat st;
  if (::fstat(fd(file), &st) != 0) return errnoError(errno);
  if (!S_ISREG(st.st_mode)) return Error{0, "not a regular file"};
  // The server writes to it as well, and expects ordinary writes.
  ::fcntl(fd(file), F_SETFL, ::fcntl(fd(file), F_GETFL) & ~O_NONBLOCK);
  return file;
}

Result<FileEnd> fileEnd(const Handle& file) {
  const Result<std::uint64_t> size = fileSize(file);
  if (!size) return size.error();
  if (*size == 0) return FileEnd{};
  char last;
  ssize_t n;
  while ((n = ::pread(fd(file), &last, 1, static_cast<off_t>(*size - 1))) < 0 && errno == EINTR) {
  }
  if (n < 0) return errnoError(errno);
  if (n != 1) return Error{0, "the file ended before its size"};
  return FileEnd{*size, last};
}

Result<std::size_t> writeOnce(const Handle& file, std::string_view bytes) {
  ssize_t n;
  while ((n = ::write(fd(file), bytes.data(), bytes.size())) < 0 && errno == EINTR) {
  }
  if (n < 0) return errnoError(errno);
  return static_cast<std::size_t>(n);
}

Result<std::uint64_t> fileSize(const Handle& file) {
  struct stat st;
  if (::fstat(fd(file), &st) != 0) return errnoError(errno);
  return static_cast<std::uint64_t>(st.st_size);
}

LocalTime localNow() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  return {local.tm_year + 1900,
          local.tm_mon + 1,
          local.tm_mday,
          local.tm_hour,
          local.tm_min,
          local.tm_sec,
          static_cast<int>(local.tm_gmtoff)};
}

}  // namespace platform
}  // namespace quenmark
