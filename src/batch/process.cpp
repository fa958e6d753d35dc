#include "batch/process.h"

#include <chrono>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>

#include "dehaze/dehaze.hpp"

namespace dehaze::batch {

namespace {

Outcome failure(Outcome outcome, const std::string& reason) {
  outcome.status = Outcome::Status::failed;
  outcome.reason = reason;
  return outcome;
}

Outcome run(const Job& job, const ProcessSettings& settings, Console& console) {
  const auto start = std::chrono::steady_clock::now();
  Outcome outcome;
  std::string error;
  DecodedImage image;
  if (!read_image(job.input.string(), image, error)) {
    console.error("cannot read '" + job.input.string() + "': " + error);
    return failure(outcome, error);
  }
  outcome.width = image.width;
  outcome.height = image.height;

  // In place, as the command does: the decoded samples are not needed
  // afterwards. Threads 0: the stages may use whatever cores are idle.
  const std::ptrdiff_t stride = static_cast<std::ptrdiff_t>(image.width) * 3;
  const dehaze::MutableImageView pixels{image.pixels.data(), image.width, image.height, stride, 3};
  dehaze::Options options;
  options.threads = 0;
  try {
    outcome.airlight = dehaze::remove_haze(pixels, pixels, options);
  } catch (const std::bad_alloc&) {
    console.error("out of memory while processing '" + job.input.string() + "'");
    return failure(outcome, "out of memory while processing");
  } catch (const std::invalid_argument& e) {
    console.error("cannot process '" + job.input.string() + "': " + e.what());
    return failure(outcome, e.what());
  }
  if (settings.drop_requested && settings.drop_requested()) return failure(outcome, "interrupted");

  if (!write_image(job.output.string(), job.output_format, image.pixels.data(), stride, image.width,
                   image.height, settings.quality, &image.metadata, error)) {
    console.error("cannot write '" + job.output.string() + "': " + error);
    return failure(outcome, error);
  }
  outcome.status = Outcome::Status::ok;
  outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return outcome;
}

}  // namespace

Outcome process_job(const Job& job, const ProcessSettings& settings, Console& console) {
  Outcome outcome;
  try {
    outcome = run(job, settings, console);
  } catch (const std::bad_alloc&) {
    console.error("out of memory while processing '" + job.input.string() + "'");
    outcome = failure({}, "out of memory");
  } catch (const std::exception& e) {
    console.error("cannot process '" + job.input.string() + "': " + e.what());
    outcome = failure({}, e.what());
  }
  console.finished();
  return outcome;
}

}  // namespace dehaze::batch
