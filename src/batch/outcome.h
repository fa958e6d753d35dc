#pragma once

#include <string>

namespace dehaze::batch {

// What became of one input.
struct Outcome {
  enum class Status { not_run, ok, skipped, failed };
  Status status = Status::not_run;
  std::string reason;  // when failed
  int width = 0;       // 0 when unknown
  int height = 0;
  int airlight = -1;    // -1 when not processed
  double seconds = -1;  // read, process and write; -1 when not processed
};

}  // namespace dehaze::batch
