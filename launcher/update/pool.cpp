/*
 * Runs a parallel loop whose workers draw indices from one shared atomic counter until it reaches
 * n or a call returns false.
 */
#include "update/pool.hpp"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

namespace update {

unsigned threadsFor(size_t n) {
  // An unknown core count is reported as 0 and becomes 1 here.
  const unsigned cores = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
  return static_cast<unsigned>(std::max<size_t>(1, std::min<size_t>(cores, n)));
}

void forEachIndex(size_t n, unsigned threads, const std::function<bool(size_t index, unsigned worker)>& work) {
  std::atomic<size_t> next{0};
  std::atomic<bool> stop{false};
  const auto run = [&](unsigned worker) {
    while (!stop.load(std::memory_order_relaxed)) {
      // Relaxed order suffices, since fetch_add alone keeps the indices unique.
      const size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= n) return;
      if (!work(i, worker)) stop.store(true, std::memory_order_relaxed);
    }
  };
  // At 0, threads - 1 below would wrap around to a huge reserve.
  threads = std::max(1u, threads);
  std::vector<std::thread> helpers;
  helpers.reserve(threads - 1);
  try {
    for (unsigned w = 1; w < threads; ++w) helpers.emplace_back(run, w);
  } catch (const std::system_error&) {
    // No more threads to be had: those started, and this one, do the work.
  }
  run(0);
  // The helpers use this frame's counter and flag, so they must end before it does.
  for (std::thread& t : helpers) t.join();
}

}  // namespace update
