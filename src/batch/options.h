#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "batch/plan.h"

namespace dehaze::batch {

struct BatchOptions {
  std::vector<std::string> inputs;
  std::string output_folder;
  OutputFormat format = OutputFormat::same;
  int quality = 95;
  int jobs = 1;
  std::uint64_t memory_budget = 0;
  std::string report;  // empty: none
  bool overwrite = false;
  bool quiet = false;
};

// Parses the command line. Prints help or the version on standard output
// and returns exit status 0, or prints a usage error on standard error and
// returns 2; returns nothing when the batch should run.
std::optional<int> parse_options(int argc, char** argv, BatchOptions& options);

}  // namespace dehaze::batch
