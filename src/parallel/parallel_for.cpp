#include "parallel/parallel_for.h"

#include <algorithm>

#if defined(DEHAZE_WITH_TBB)
#include <tbb/blocked_range.h>
#include <tbb/info.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#endif

namespace dehaze::detail {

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
  if (threads == 0) {
    run();
    return;
  }
  // An arena of its own caps the call at `threads`, whatever the caller's
  // scheduler allows.
  tbb::task_arena arena(worker_count(threads));
  arena.execute(run);
}

#else

int worker_count(int) {
  return 1;
}

void parallel_for(int begin, int end, int, int,
                  const std::function<void(int first, int last)>& body) {
  if (end > begin) body(begin, end);
}

#endif

}  // namespace dehaze::detail
