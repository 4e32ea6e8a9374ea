// The update package's one way of using every core: a parallel loop over indices, shared by the installer's
// unpacking and the patch path's hashing. Internal to the update package.
#pragma once

#include <cstddef>
#include <functional>

namespace update {

// The threads to give n independent pieces of work: one per core, at most 8, at least 1, never more than n.
unsigned threadsFor(size_t n);

// Calls work(index, worker) for every index in [0, n), on threads threads (the calling thread and threads - 1
// started for the call; worker, in [0, threads), tells which one runs the call, so that each may keep its own
// buffers). Indices are handed out in increasing order, each to the first thread free. Once a call returns false no
// further index is handed out. Returns when every call made has returned. work must be safe to call concurrently.
void forEachIndex(size_t n, unsigned threads, const std::function<bool(size_t index, unsigned worker)>& work);

}  // namespace update
