// The Windows bodies of the log file: opened for appending only, written with one call each,
// and stamped with the local time.
#include <string>

#include "log.h"
#include "windows_internal.h"

namespace quenmark {
namespace platform {

Result<Handle> openAppend(const std::string& path) {
  // Append only: without FILE_WRITE_DATA every write, through every duplicate, lands at the end.
  // Readable, so that a line can see where the file ends; a log that may only be written is
  // still a log.
  const std::wstring name = fileApiPath(path);
  const auto open = [&](DWORD access) {
    return own(CreateFileW(name.c_str(), access,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  };
  constexpr DWORD kAppend = FILE_GENERIC_WRITE & ~FILE_WRITE_DATA;
  Handle file = open(kAppend | FILE_READ_DATA);
  if (!file.valid() && GetLastError() == ERROR_ACCESS_DENIED) file = open(kAppend);
  if (!file.valid()) return windowsError(GetLastError());
  return file;
}

Result<FileEnd> fileEnd(const Handle& file) {
  const Result<std::uint64_t> size = fileSize(file);
  if (!size) return size.error();
  if (*size == 0) return FileEnd{};
  // A read at an offset; the file pointer it moves is no matter to append-only writes.
  const std::uint64_t at = *size - 1;
  OVERLAPPED where{};
  where.Offset = static_cast<DWORD>(at);
  where.OffsetHigh = static_cast<DWORD>(at >> 32);
  char last;
  DWORD read = 0;
  if (!ReadFile(native(file), &last, 1, &read, &where)) return windowsError(GetLastError());
  if (read != 1) return Error{0, "the file ended before its size"};
  return FileEnd{*size, last};
}

Result<std::size_t> writeOnce(const Handle& file, std::string_view bytes) {
  DWORD written = 0;
  if (!WriteFile(native(file), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
      written == 0) {
    return windowsError(GetLastError());
  }
  return static_cast<std::size_t>(written);
}

Result<std::uint64_t> fileSize(const Handle& file) {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(native(file), &size)) return windowsError(GetLastError());
  return static_cast<std::uint64_t>(size.QuadPart);
}

LocalTime localNow() {
  FILETIME utc, local;
  GetSystemTimeAsFileTime(&utc);
  FileTimeToLocalFileTime(&utc, &local);
  const auto ticks = [](const FILETIME& t) {
    return static_cast<long long>((static_cast<unsigned long long>(t.dwHighDateTime) << 32) |
                                  t.dwLowDateTime);
  };
  SYSTEMTIME fields;
  FileTimeToSystemTime(&local, &fields);
  const long long offsetTicks = ticks(local) - ticks(utc);
  // Round to whole seconds: both stamps come from one reading, so the difference is exact.
  const int offsetSeconds =
      static_cast<int>((offsetTicks + (offsetTicks >= 0 ? 5000000 : -5000000)) / 10000000);
  return {fields.wYear,   fields.wMonth,  fields.wDay,  fields.wHour,
          fields.wMinute, fields.wSecond, offsetSeconds};
}

}  // namespace platform
}  // namespace quenmark
