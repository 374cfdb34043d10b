// What every subject of the operating-system seam shares: the result of a call that can fail
// (Result, Error), the owned handle (Handle, Socket) and the clock. Each subject has its header
// and one pair of bodies, <subject>_posix.cpp and <subject>_windows.cpp, chosen by the build;
// docs/source-layout.md lists the subjects. No system header is included here, so the rest of
// the launcher stays free of platform types.
//
// Text is UTF-8 everywhere in the launcher. On Windows it is WTF-8, so that any UTF-16
// string the system hands out (even one with unpaired surrogates) converts back unchanged.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace quenmark {

using Clock = std::chrono::steady_clock;

enum class PathStyle { posix, windows };

namespace platform {

// Why a call failed: the system's error number (errno on POSIX; GetLastError or
// WSAGetLastError on Windows), 0 where the launcher itself refused, and the text for the log.
struct Error {
  long code = 0;
  std::string text;
};

// What a call that can fail gives: its value, or the error that kept it from one. Every call
// of the seam that can fail for a reason says so this way; an optional means only that
// there may be nothing (an unset variable), never a failure.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : held_(std::move(value)) {}
  Result(Error error) : held_(std::move(error)) {}

  bool ok() const { return std::holds_alternative<T>(held_); }
  explicit operator bool() const { return ok(); }
  T& operator*() { return *std::get_if<T>(&held_); }
  const T& operator*() const { return *std::get_if<T>(&held_); }
  T* operator->() { return std::get_if<T>(&held_); }
  const T* operator->() const { return std::get_if<T>(&held_); }
  T value_or(T otherwise) const& { return ok() ? **this : std::move(otherwise); }
  T value_or(T otherwise) && { return ok() ? std::move(**this) : std::move(otherwise); }
  const Error& error() const { return *std::get_if<Error>(&held_); }

 private:
  std::variant<T, Error> held_;  // one or the other, never both
};

// A call that gives nothing but may fail.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}

  bool ok() const { return !error_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *error_; }

 private:
  std::optional<Error> error_;
};

#if defined(_WIN32)
inline constexpr bool kHandleZeroIsInvalid = true;
#else
inline constexpr bool kHandleZeroIsInvalid = false;
#endif

// Any kernel object that a descriptor (POSIX) or a HANDLE (Windows) names: a file, a pipe, a
// process, a job, a thread, an event, a signal queue. Sockets close otherwise on Windows.
struct HandleTag {};
struct SocketTag {};
// Closes a native handle of that kind; system_<platform>.cpp has the bodies.
void closeNative(HandleTag, std::intptr_t native);
void closeNative(SocketTag, std::intptr_t native);

// An owned operating-system handle: a descriptor on POSIX; a HANDLE or a SOCKET on Windows,
// which close differently. Closed when the owner goes; move-only.
template <typename Kind>
class Owned {
 public:
  static constexpr std::intptr_t kInvalid = -1;

  Owned() = default;
  explicit Owned(std::intptr_t native)
      : native_(native == 0 && kZeroIsInvalid ? kInvalid : native) {}
  Owned(Owned&& other) noexcept : native_(other.release()) {}
  Owned& operator=(Owned&& other) noexcept {
    if (this != &other) {
      Owned old(native_);
      native_ = other.release();
    }
    return *this;
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() {
    if (valid()) closeNative(Kind{}, native_);
  }

  bool valid() const { return native_ != kInvalid; }
  std::intptr_t native() const { return native_; }
  std::intptr_t release() {
    const std::intptr_t n = native_;
    native_ = kInvalid;
    return n;
  }

 private:
  // Windows calls return 0 as well as -1 for "no handle"; 0 is a valid POSIX descriptor.
  static constexpr bool kZeroIsInvalid = kHandleZeroIsInvalid;
  std::intptr_t native_ = kInvalid;
};

using Handle = Owned<HandleTag>;
using Socket = Owned<SocketTag>;

}  // namespace platform
}  // namespace quenmark
