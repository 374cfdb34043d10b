#include "launcher.h"

int main() {
  return quenmark::run();
}
