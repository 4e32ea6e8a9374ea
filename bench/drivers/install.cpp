// bench-install ARCHIVE HOME VERSION: one install of a downloaded archive into a home directory. Exit status 0 on
// success; the error on standard error otherwise.
#include <cstdio>

#include "update/update.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: bench-install ARCHIVE HOME VERSION\n");
    return 2;
  }
  if (auto err = update::Install(argv[1], argv[2], argv[3])) {
    std::fprintf(stderr, "bench-install: %s\n", err->text().c_str());
    return 1;
  }
  return 0;
}
