#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "batch/image_files.h"

namespace dehaze::batch {

// What -f asks for: a fixed format, or the input's own where it can be
// written (PNG otherwise).
enum class OutputFormat { same, png, jpeg, tiff, webp, bmp };

// One input file and where its result goes.
struct Job {
  std::filesystem::path input;   // as given, or the folder as given joined with the path below it
  std::filesystem::path output;  // below the output folder as given
  Format output_format = Format::png;
  bool header_known = false;  // false: the file's size could not be read yet
  ImageHeader header;
  std::uint64_t peak_bytes = 0;  // estimated memory while it is processed
  bool skip = false;             // the output exists and is kept
};

// A folder below an input that could not be listed.
struct UnlistedFolder {
  std::filesystem::path path;
  std::string reason;
};

struct Plan {
  std::vector<Job> jobs;  // in the order the inputs were given and found
  std::vector<UnlistedFolder> unlisted;
  std::vector<std::filesystem::path> output_folders;  // every folder the outputs need
};

struct PlanRequest {
  std::vector<std::string> inputs;
  std::filesystem::path output_folder;
  OutputFormat format = OutputFormat::same;
  bool overwrite = false;
};

// Finds the input files, names their outputs and checks that no two inputs
// share an output, that no input lies inside the output folder and that no
// output would replace an input. Returns false with a one-line reason when
// the request must be refused; creates nothing.
bool make_plan(const PlanRequest& request, Plan& plan, std::string& refusal);

// The file name extension written for `format` (".png", ".jpg", ...).
const char* extension_of(Format format);

}  // namespace dehaze::batch
