#pragma once

#include <cstddef>
#include <functional>

// The threads for processor work: one per processor, at most `most`, at
// least 1.
unsigned pool_size(unsigned most);

// Runs work(worker, index, abandoned) for every index below `count` on up
// to `threads` threads of its own, handing the indices out in increasing
// order; `worker` (below `threads`) lets each thread keep state of its own.
// The calling thread only waits, asking `stop` every few milliseconds, so
// `stop` is never called from another thread.
//
// When work throws for an index, no later index is started, and abandoned()
// turns true for the later ones still running; once the started ones have
// ended, the exception of the lowest index that failed is rethrown: the
// first failure in index order, whichever thread met it first. Once `stop`
// says true, nothing more starts, abandoned() turns true everywhere, and
// std::runtime_error "Interrupted" is thrown once the threads have ended.
void run_in_order(size_t count, unsigned threads, const std::function<bool()>& stop,
                  const std::function<void(unsigned worker, size_t index, const std::function<bool()>& abandoned)>& work);
