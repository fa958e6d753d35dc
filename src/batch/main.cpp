// dehaze-batch -o DIR [options] INPUT...: removes haze from many photographs
// at once, several images in flight within a memory budget.

#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "batch/console.h"
#include "batch/interrupt.h"
#include "batch/options.h"
#include "batch/plan.h"
#include "batch/process.h"
#include "batch/report.h"
#include "batch/scheduler.h"

namespace {

using namespace dehaze::batch;

constexpr int kInterruptedStatus = 130;

// Large buffers come from the system and go back to it when freed, so that
// the memory in use follows the images in flight instead of the allocator's
// high-water marks.
void return_large_buffers_to_the_system() {
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
}

bool create_output_folders(const Plan& plan) {
  for (const std::filesystem::path& folder : plan.output_folders) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) {
      std::fprintf(stderr, "dehaze-batch: cannot write '%s': %s\n", folder.c_str(),
                   error.message().c_str());
      return false;
    }
  }
  return true;
}

int run(const BatchOptions& options) {
  Plan plan;
  std::string refusal;
  if (!make_plan({options.inputs, options.output_folder, options.format, options.overwrite}, plan,
                 refusal)) {
    std::fprintf(stderr, "dehaze-batch: %s\n", refusal.c_str());
    return 2;
  }
  if (!create_output_folders(plan)) return 1;
  std::string error;
  if (!options.report.empty() && !write_text_file(options.report, "", error)) {
    std::fprintf(stderr, "dehaze-batch: cannot write '%s': %s\n", options.report.c_str(),
                 error.c_str());
    return 1;
  }

  std::vector<Outcome> outcomes(plan.jobs.size());
  std::vector<std::size_t> to_run;
  std::vector<std::uint64_t> costs;
  for (std::size_t i = 0; i < plan.jobs.size(); ++i) {
    const Job& job = plan.jobs[i];
    if (job.skip) {
      outcomes[i].status = Outcome::Status::skipped;
      outcomes[i].width = job.header.width;
      outcomes[i].height = job.header.height;
    } else {
      to_run.push_back(i);
      costs.push_back(job.peak_bytes);
    }
  }

  Console console(to_run.size(), !options.quiet && ::isatty(STDERR_FILENO));
  Console::Tally tally;
  for (const UnlistedFolder& folder : plan.unlisted) {
    console.error("cannot read '" + folder.path.string() + "': " + folder.reason);
    ++tally.failed;
  }

  const ProcessSettings settings{options.quality, [] { return interrupt_count() > 1; }};
  ScheduleHooks hooks;
  hooks.run = [&](std::size_t k) {
    outcomes[to_run[k]] = process_job(plan.jobs[to_run[k]], settings, console);
  };
  hooks.stop_requested = [] { return interrupt_count() > 0; };
  hooks.tick = [&] { console.tick(); };
  run_within_budget(costs, {options.jobs, options.memory_budget}, hooks);
  const bool interrupted = interrupt_count() > 0;

  for (const Outcome& outcome : outcomes) {
    switch (outcome.status) {
      case Outcome::Status::ok:
        ++tally.written;
        break;
      case Outcome::Status::skipped:
        ++tally.skipped;
        break;
      case Outcome::Status::failed:
        ++tally.failed;
        break;
      case Outcome::Status::not_run:
        ++tally.not_started;
        break;
    }
  }
  bool report_failed = false;
  if (!options.report.empty() &&
      !write_text_file(options.report, report_csv(plan.jobs, outcomes), error)) {
    console.error("cannot write '" + options.report + "': " + error);
    report_failed = true;
  }
  if (!options.quiet) console.summary(tally, interrupted);
  if (interrupted) return kInterruptedStatus;
  return tally.failed > 0 || report_failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  return_large_buffers_to_the_system();
  BatchOptions options;
  if (const auto status = parse_options(argc, argv, options)) return *status;
  catch_interrupts();
  return run(options);
}
