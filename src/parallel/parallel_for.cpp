#include "parallel/parallel_for.h"

#include <algorithm>

#if defined(DEHAZE_WITH_TBB)
#include <tbb/blocked_range.h>
#include <tbb/info.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#endif

namespace dehaze::detail {

namespace {

thread_local int innermost_call_threads = 1;

// Sets the calling thread's call_threads() for one with_workers call.
class CallThreadsScope {
 public:
  explicit CallThreadsScope(int threads) : outer_(innermost_call_threads) {
    innermost_call_threads = threads;
  }
  ~CallThreadsScope() { innermost_call_threads = outer_; }
  CallThreadsScope(const CallThreadsScope&) = delete;
  CallThreadsScope& operator=(const CallThreadsScope&) = delete;

 private:
  int outer_;
};

}  // namespace

int call_threads() {
  return innermost_call_threads;
}

#if defined(DEHAZE_WITH_TBB)

int worker_count(int threads) {
  if (threads == 0) return std::max(tbb::this_task_arena::max_concurrency(), 1);
  return std::clamp(threads, 1, std::max(tbb::info::default_concurrency(), 1));
}

void parallel_for(int begin, int end, int grain, int threads,
                  const std::function<void(int first, int last)>& body) {
  if (end <= begin) return;
  grain = std::max(grain, 1);
  if (threads == 1 || end - begin <= grain) {
    body(begin, end);
    return;
  }
  const auto run = [&] {
    tbb::parallel_for(
        tbb::blocked_range<int>(begin, end, static_cast<std::size_t>(grain)),
        [&](const tbb::blocked_range<int>& range) { body(range.begin(), range.end()); });
  };
  // Within with_workers, or with `threads` 0, the current arena has the
  // workers the call may use; otherwise an arena of its own caps the call
  // at `threads`, whatever the caller's scheduler allows.
  if (threads == 0 || tbb::this_task_arena::max_concurrency() == worker_count(threads)) {
    run();
    return;
  }
  tbb::task_arena arena(worker_count(threads));
  arena.execute(run);
}

void with_workers(int threads, const std::function<void()>& body) {
  const CallThreadsScope scope(threads);
  if (threads == 0 || threads == 1 ||
      tbb::this_task_arena::max_concurrency() == worker_count(threads)) {
    body();
    return;
  }
  tbb::task_arena arena(worker_count(threads));
  arena.execute(body);
}

#else

int worker_count(int) {
  return 1;
}

void parallel_for(int begin, int end, int, int,
                  const std::function<void(int first, int last)>& body) {
  if (end > begin) body(begin, end);
}

void with_workers(int threads, const std::function<void()>& body) {
  const CallThreadsScope scope(threads);
  body();
}

#endif

}  // namespace dehaze::detail
