#pragma once

#include <functional>

#include "batch/console.h"
#include "batch/outcome.h"
#include "batch/plan.h"

namespace dehaze::batch {

struct ProcessSettings {
  int quality = 95;  // JPEG and lossy WebP
  // Polled once the pixels are done: true drops the result unwritten.
  std::function<bool()> drop_requested;
};

// Reads the job's input, removes the haze and writes the output, reporting
// a failure on the console in one line. Never throws.
Outcome process_job(const Job& job, const ProcessSettings& settings, Console& console);

}  // namespace dehaze::batch
