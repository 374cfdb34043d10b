/*
 * Hands run the arguments without the program name, tolerating an empty argv.
 */
#include "launcher.h"

int main(int argc, char** argv) {
  return quenmark::run(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
}
