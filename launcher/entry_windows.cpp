#include <windows.h>

#include <cstddef>
#include <cstdlib>

#include "launcher.h"

// The C runtime splits the command line by the system's rules before this is called.
int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  std::vector<std::string> arguments;
  for (int i = 1; __wargv != nullptr && i < __argc; ++i) {
    const std::wstring_view argument(__wargv[i]);
    arguments.push_back(quenmark::wtf8FromUtf16(std::u16string(argument.begin(), argument.end())));
  }
  return quenmark::run(arguments);
}

// The link sends the C++ library's calls of __cxa_demangle here (CMakeLists.txt). Its only
// caller is the handler that std::terminate runs, to name the uncaught exception's type on
// standard error before it aborts; with this answer it prints the type's mangled name, and the
// demangler, a sixth of the program's size, stays out of Quenmark.exe.
extern "C" char* __wrap___cxa_demangle(const char*, char*, std::size_t*, int* status) {
  if (status != nullptr) *status = -2;
  return nullptr;
}
