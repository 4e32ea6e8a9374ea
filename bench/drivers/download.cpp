// bench-download URL SHA256 SIZE DEST [KEEP [CUT]]: one verified download, as the update run makes it (with a
// progress callback that publishes the count). With KEEP, the bytes go there and a later call continues them, as the
// update run keeps them in download.part; with CUT, the process kills itself (SIGKILL) once CUT bytes are written.
// Exit status 0 on success; the error on standard error otherwise.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "update/update.hpp"

int main(int argc, char** argv) {
  if (argc < 5 || argc > 7) {
    std::fprintf(stderr, "usage: bench-download URL SHA256 SIZE DEST [KEEP [CUT]]\n");
    return 2;
  }
  const std::string keep = argc > 5 ? argv[5] : "";
  const std::int64_t cut = argc > 6 ? std::strtoll(argv[6], nullptr, 10) : -1;
  update::Release release;
  release.URL = argv[1];
  release.SHA256 = argv[2];
  release.Size = std::strtoll(argv[3], nullptr, 10);

  // The launcher's run hands every count to the window; a relaxed store stands for that here.
  std::atomic<std::int64_t> published{0};
  update::Progress progress = [&](std::int64_t done, std::int64_t) {
    published.store(done, std::memory_order_relaxed);
    if (cut >= 0 && done >= cut) ::kill(::getpid(), SIGKILL);
  };

  // The base plays no part in a download; the release's URL is complete.
  update::Client client = update::NewClient("http://127.0.0.1");
  if (auto err = client.Download(update::Context(), release, argv[4], progress, keep)) {
    std::fprintf(stderr, "bench-download: %s\n", err->text().c_str());
    return 1;
  }
  if (published.load() != release.Size) {
    std::fprintf(stderr, "bench-download: progress ended at %lld of %lld\n", static_cast<long long>(published.load()),
                 static_cast<long long>(release.Size));
    return 1;
  }
  return 0;
}
