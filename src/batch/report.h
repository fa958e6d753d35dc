#pragma once

#include <string>
#include <vector>

#include "batch/outcome.h"
#include "batch/plan.h"

namespace dehaze::batch {

// The CSV report: a header line "input,output,width,height,airlight,
// seconds,status", then one line per job. Unknown figures are left empty.
std::string report_csv(const std::vector<Job>& jobs, const std::vector<Outcome>& outcomes);

// Stores `text` at `path`, whole or not at all. False and a reason on
// failure.
bool write_text_file(const std::string& path, const std::string& text, std::string& error);

}  // namespace dehaze::batch
