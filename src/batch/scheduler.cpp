#include "batch/scheduler.h"

#include <tbb/global_control.h>
#include <tbb/info.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <numeric>

namespace dehaze::batch {

namespace {

constexpr auto kTickInterval = std::chrono::milliseconds(100);

}  // namespace

std::vector<bool> run_within_budget(const std::vector<std::uint64_t>& costs,
                                    const ScheduleLimits& limits, const ScheduleHooks& hooks) {
  std::vector<std::size_t> order(costs.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return costs[a] > costs[b]; });

  // -j bounds the images in flight, not the threads: the arena keeps a slot
  // for every core, so that the stages of a lone large image can use the
  // idle ones. One slot stays reserved for this thread, which only admits.
  const int jobs = std::max(1, limits.jobs);
  const int slots = std::max(jobs, tbb::info::default_concurrency());
  tbb::global_control parallelism(tbb::global_control::max_allowed_parallelism,
                                  static_cast<std::size_t>(slots) + 1);
  tbb::task_arena arena(slots + 1, 1);
  tbb::task_group group;

  std::mutex mutex;
  std::condition_variable finished;
  int in_flight = 0;
  std::uint64_t cost_in_flight = 0;
  std::vector<bool> started(costs.size(), false);

  auto wait_until = [&](auto&& ready) {
    std::unique_lock lock(mutex);
    while (!ready()) {
      lock.unlock();
      if (hooks.tick) hooks.tick();
      lock.lock();
      if (ready()) break;
      finished.wait_for(lock, kTickInterval);
    }
  };

  for (const std::size_t index : order) {
    const std::uint64_t cost = costs[index];
    bool stop = false;
    wait_until([&] {
      stop = hooks.stop_requested && hooks.stop_requested();
      return stop ||
             (in_flight < jobs && (in_flight == 0 || cost_in_flight + cost <= limits.budget));
    });
    if (stop) break;
    {
      const std::lock_guard lock(mutex);
      ++in_flight;
      cost_in_flight += cost;
    }
    started[index] = true;
    arena.execute([&, index, cost] {
      group.run([&, index, cost] {
        hooks.run(index);
        {
          const std::lock_guard lock(mutex);
          --in_flight;
          cost_in_flight -= cost;
        }
        finished.notify_all();
      });
    });
  }
  wait_until([&] { return in_flight == 0; });
  arena.execute([&] { group.wait(); });
  if (hooks.tick) hooks.tick();
  return started;
}

}  // namespace dehaze::batch
