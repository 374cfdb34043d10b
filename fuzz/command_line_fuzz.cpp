// Property: whatever the arguments, the standard Windows split of the command line we build
// gives them back exactly. Arguments are the input split at NUL bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "launcher.h"
#include "split_command_line.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> arguments(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      arguments.emplace_back();
    } else {
      arguments.back() += static_cast<char>(data[i]);
    }
  }
  if (quenmark::testing::splitCommandLine(quenmark::commandLine(arguments)) != arguments) {
    std::abort();
  }
  return 0;
}
