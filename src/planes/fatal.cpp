#include "planes/fatal.h"

#include <cstdio>
#include <cstdlib>

void fail_allocation(const char* message) {
  std::printf("%s", message);
  std::fflush(stdout);
  std::getchar();
  // A failed allocation is a failure: status 1, never the 0 of success.
  std::exit(1);
}

void fail_out_of_memory(const char* what) {
  std::fflush(stdout);
  std::fprintf(stderr, "dehaze: out of memory: %s\n", what);
  std::exit(1);
}
