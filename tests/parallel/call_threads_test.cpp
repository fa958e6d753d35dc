// What code deep inside a call learns of the call's threads: the innermost
// with_workers on its own thread, and 1 outside any, however the body
// ends and whatever other threads do at the same time.

#include <gtest/gtest.h>

#include <barrier>
#include <stdexcept>
#include <thread>
#include <vector>

#include "parallel/parallel_for.h"

using dehaze::detail::call_threads;
using dehaze::detail::with_workers;

TEST(CallThreads, IsTheInnermostCallsAndComesBackAfterIt) {
  EXPECT_EQ(call_threads(), 1);
  with_workers(4, [] {
    EXPECT_EQ(call_threads(), 4);
    with_workers(0, [] { EXPECT_EQ(call_threads(), 0); });
    EXPECT_EQ(call_threads(), 4);
  });
  EXPECT_EQ(call_threads(), 1);

  EXPECT_THROW(with_workers(3, [] { throw std::runtime_error("stage failed"); }),
               std::runtime_error);
  EXPECT_EQ(call_threads(), 1);
}

// Every thread has entered its call before any reads, so that one value
// shared by all threads would show in all but one of them.
TEST(CallThreads, BelongsToEachThreadAlone) {
  constexpr int kThreads = 6;
  std::barrier all_inside(kThreads);
  std::vector<std::thread> threads;
  std::vector<int> seen(kThreads, -1);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &seen, &all_inside] {
      with_workers(t + 2, [&] {
        all_inside.arrive_and_wait();
        seen[t] = call_threads();
      });
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(seen[t], t + 2);
}
