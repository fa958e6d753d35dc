#pragma once

#include <functional>

namespace dehaze::detail {

// How many workers a call's `threads` argument allows: 1 for 1, or where
// the library is built without its task library; the machine's concurrency
// for 0; otherwise at most `threads`.
int worker_count(int threads);

// Calls body(first, last) for disjoint ranges that together cover
// [begin, end), each at least `grain` long (but the last), on at most
// worker_count(threads) threads; the calling thread takes part. With one
// worker it is a single call body(begin, end). Bodies must only write what
// their range owns, so that the result never depends on the split. An
// exception from a body reaches the caller once every body has stopped.
// With `threads` 0 the work joins the scheduler the caller already runs in
// (a batch's tasks, say), so that nested calls share its threads.
void parallel_for(int begin, int end, int grain, int threads,
                  const std::function<void(int first, int last)>& body);

// Calls body() on the calling thread such that the parallel_for calls it
// makes with the same `threads` share one set of workers instead of
// gathering their own each time (a run makes some hundred of them).
void with_workers(int threads, const std::function<void()>& body);

// The `threads` of the innermost with_workers call running on the calling
// thread, or 1 outside any: what code deep inside a call (an allocator,
// say) may share its work with.
int call_threads();

}  // namespace dehaze::detail
