#pragma once

#include <cstddef>
#include <functional>
#include <vector>

// The threads for processor work: one per processor, at most `most`, at
// least 1.
unsigned pool_size(unsigned most);

// What one index's work is given: the worker running it (below the number
// of threads, so that each thread can keep state of its own), the index,
// and whether it has been abandoned.
using pool_work_fn = std::function<void(unsigned worker, size_t index, const std::function<bool()>& abandoned)>;

// Runs work(worker, index, abandoned) for every index below `count` on up
// to `threads` threads of its own, handing the indices out in increasing
// order. The calling thread only waits, asking `stop` every few
// milliseconds, so `stop` is never called from another thread.
//
// When work throws for an index, no later index is started, and abandoned()
// turns true for the later ones still running; once the started ones have
// ended, the exception of the lowest index that failed is rethrown: the
// first failure in index order, whichever thread met it first. Once `stop`
// says true, nothing more starts, abandoned() turns true everywhere, and
// std::runtime_error "Interrupted" is thrown once the threads have ended.
void run_in_order(size_t count, unsigned threads, const std::function<bool()>& stop, const pool_work_fn& work);

// Appends the indices that may start from now on (each once in a run) and
// says whether every index may start now.
using release_fn = std::function<bool(std::vector<size_t>& released)>;

// As run_in_order, but an index starts only once `release` has let it: it
// is called on the calling thread at the start and then every few
// milliseconds, until it says every index may start. Of the indices let
// and not started, the lowest starts first; failures and `stop` as above.
void run_as_released(size_t count, unsigned threads, const std::function<bool()>& stop, const release_fn& release,
                     const pool_work_fn& work);
