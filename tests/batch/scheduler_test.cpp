// Admission of tasks within the number of jobs and the memory budget,
// costliest first.

#include "batch/scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace dehaze::batch;

// Runs tasks that each hold their cost for a few milliseconds and records
// what was in flight whenever one started.
struct Recorder {
  std::vector<std::uint64_t> costs;
  std::chrono::milliseconds hold{5};
  std::mutex mutex;
  int in_flight = 0;
  std::uint64_t cost_in_flight = 0;
  int most_in_flight = 0;
  std::uint64_t most_cost = 0;
  std::vector<std::size_t> start_order;
  std::vector<int> company;  // tasks in flight beside each one when it started, by index

  std::vector<bool> run(const ScheduleLimits& limits, std::function<bool()> stop = {}) {
    company.assign(costs.size(), -1);
    ScheduleHooks hooks;
    hooks.run = [&](std::size_t index) {
      {
        const std::lock_guard lock(mutex);
        company[index] = in_flight;
        ++in_flight;
        cost_in_flight += costs[index];
        most_in_flight = std::max(most_in_flight, in_flight);
        most_cost = std::max(most_cost, cost_in_flight);
        start_order.push_back(index);
      }
      std::this_thread::sleep_for(hold);
      const std::lock_guard lock(mutex);
      --in_flight;
      cost_in_flight -= costs[index];
    };
    hooks.stop_requested = std::move(stop);
    return run_within_budget(costs, limits, hooks);
  }
};

TEST(Scheduler, CostliestFirstWithinJobsAndBudget) {
  const std::vector<std::uint64_t> costs{10, 40, 20, 30, 10, 40, 5, 25, 15, 35, 10, 20};
  Recorder shared;
  shared.costs = costs;
  const auto started = shared.run({.jobs = 3, .budget = 70});
  EXPECT_TRUE(std::all_of(started.begin(), started.end(), [](bool s) { return s; }));
  EXPECT_EQ(shared.start_order.size(), costs.size());
  EXPECT_LE(shared.most_in_flight, 3);
  EXPECT_LE(shared.most_cost, 70u);
  EXPECT_GE(shared.most_in_flight, 2);  // the budget lets smaller ones share

  // One at a time, the start order is the admission order: by cost, ties
  // in the order given. (With several in flight, workers may pick up two
  // tasks admitted together in either order.)
  Recorder serial;
  serial.costs = costs;
  serial.run({.jobs = 1, .budget = 70});
  EXPECT_EQ(serial.start_order, (std::vector<std::size_t>{1, 5, 9, 3, 7, 2, 11, 8, 0, 4, 10, 6}));
}

TEST(Scheduler, ATaskOverTheBudgetRunsAlone) {
  Recorder recorder;
  recorder.costs = {10, 500, 10, 10, 10};
  recorder.run({.jobs = 4, .budget = 100});
  EXPECT_EQ(recorder.start_order.front(), 1u);
  EXPECT_EQ(recorder.company[1], 0);
  EXPECT_GE(recorder.most_in_flight, 2);  // the others still share
  // Nothing joined the large one: the costs in flight only exceeded the
  // budget while it ran by itself.
  EXPECT_EQ(recorder.most_cost, 500u);
}

TEST(Scheduler, ManyJobsRunAtOnceWhenTheBudgetAllows) {
  Recorder recorder;
  recorder.costs.assign(32, 1);
  recorder.hold = std::chrono::milliseconds(40);  // long enough for every worker to start
  recorder.run({.jobs = 8, .budget = 1000});
  EXPECT_EQ(recorder.most_in_flight, 8);
}

TEST(Scheduler, StopsAdmittingWhenAskedAndFinishesWhatRuns) {
  Recorder recorder;
  recorder.costs.assign(50, 1);
  std::atomic<int> polls{0};
  const auto started = recorder.run({.jobs = 2, .budget = 100}, [&] { return ++polls > 6; });
  const auto count = std::count(started.begin(), started.end(), true);
  EXPECT_GT(count, 0);
  EXPECT_LT(count, 50);
  EXPECT_EQ(recorder.start_order.size(), static_cast<std::size_t>(count));
  EXPECT_EQ(recorder.in_flight, 0);
}

}  // namespace
