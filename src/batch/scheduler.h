#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace dehaze::batch {

struct ScheduleLimits {
  int jobs = 1;              // tasks in flight at most
  std::uint64_t budget = 0;  // sum of the costs in flight at most
};

struct ScheduleHooks {
  // Runs task `index`, on a worker thread; must not throw.
  std::function<void(std::size_t index)> run;
  // Polled between admissions; true stops admitting new tasks.
  std::function<bool()> stop_requested;
  // Called on the calling thread a few times a second while tasks run.
  std::function<void()> tick;
};

// Runs the tasks as oneTBB tasks, the costliest first. A task is admitted
// while fewer than `jobs` run and the costs in flight, its own included,
// stay within the budget; a task costlier than the whole budget runs
// alone. Returns once every admitted task has finished; the result says
// for each task whether it was started.
std::vector<bool> run_within_budget(const std::vector<std::uint64_t>& costs,
                                    const ScheduleLimits& limits, const ScheduleHooks& hooks);

}  // namespace dehaze::batch
