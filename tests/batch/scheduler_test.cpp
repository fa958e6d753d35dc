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
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      const std::lock_guard lock(mutex);
      --in_flight;
      cost_in_flight -= costs[index];
    };
    hooks.stop_requested = std::move(stop);
    return run_within_budget(costs, limits, hooks);
  }
};

TEST(Scheduler, CostliestFirstWithinJobsAndBudget) {
  Recorder recorder;
  recorder.costs = {10, 40, 20, 30, 10, 40, 5, 25, 15, 35, 10, 20};
  const auto started = recorder.run({.jobs = 3, .budget = 70});
  EXPECT_TRUE(std::all_of(started.begin(), started.end(), [](bool s) { return s; }));
  ASSERT_EQ(recorder.start_order.size(), recorder.costs.size());
  EXPECT_LE(recorder.most_in_flight, 3);
  EXPECT_LE(recorder.most_cost, 70u);
  EXPECT_GE(recorder.most_in_flight, 2);  // the budget lets smaller ones share
  // Started in order of cost, ties in the order given.
  EXPECT_EQ(recorder.start_order.front(), 1u);
  EXPECT_EQ(recorder.start_order[1], 5u);
  for (std::size_t i = 1; i < recorder.start_order.size(); ++i) {
    EXPECT_GE(recorder.costs[recorder.start_order[i - 1]], recorder.costs[recorder.start_order[i]]);
  }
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
