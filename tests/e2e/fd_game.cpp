// A game for archives that records which descriptors it was started with: "fds=0 1 2\n" to
// $RAVELMOOR_E2E_RECORD (through a temporary and a rename). Looked up before it opens anything itself.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main() {
  std::string fds = "fds=";
  const long most = sysconf(_SC_OPEN_MAX);
  for (int fd = 0; fd < (most > 0 && most < 65536 ? most : 65536); ++fd)
    if (fcntl(fd, F_GETFD) != -1) fds += (fds.size() > 4 ? " " : "") + std::to_string(fd);
  fds += "\n";
  const char* record = std::getenv("RAVELMOOR_E2E_RECORD");
  if (record == nullptr) return 1;
  const std::string tmp = std::string(record) + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (f == nullptr) return 1;
  std::fputs(fds.c_str(), f);
  if (std::fclose(f) != 0) return 1;
  return std::rename(tmp.c_str(), record) == 0 ? 0 : 1;
}
