#include "batch/options.h"

#include <tbb/info.h>
#include <CLI/CLI.hpp>
#include <cstdio>
#include <map>

#include "batch/memory_budget.h"
#include "dehaze/dehaze.h"

namespace dehaze::batch {

std::optional<int> parse_options(int argc, char** argv, BatchOptions& options) {
  CLI::App app{
      "Removes haze from many photographs at once: every INPUT file, and every image below "
      "every INPUT folder, goes to the output folder.",
      "dehaze-batch"};
  app.set_version_flag("--version", std::string("dehaze-batch ") + dehaze_version());
  app.add_option("-o,--output", options.output_folder, "Output folder, created when missing")
      ->required()
      ->type_name("DIR");
  const std::map<std::string, OutputFormat> formats{
      {"same", OutputFormat::same}, {"png", OutputFormat::png},   {"jpg", OutputFormat::jpeg},
      {"tif", OutputFormat::tiff},  {"webp", OutputFormat::webp}, {"bmp", OutputFormat::bmp}};
  app.add_option("-f,--format", options.format,
                 "Output format: png, jpg, tif, webp, bmp, or same (the input's where it can be "
                 "written, else png)")
      ->transform(CLI::CheckedTransformer(formats).description(""))
      ->type_name("FORMAT")
      ->default_str("same");
  app.add_option("-q,--quality", options.quality, "JPEG and WebP quality")
      ->check(CLI::Range(1, 100).description(""))
      ->type_name("1..100")
      ->default_str("95");
  options.jobs = tbb::info::default_concurrency();
  app.add_option("-j,--jobs", options.jobs, "Images in flight")
      ->check(CLI::Range(1, 4096).description(""))
      ->type_name("N")
      ->default_str("the number of cores");
  std::string memory;
  app.add_option("--memory", memory, "Memory budget for the images in flight, e.g. 800M or 4G")
      ->type_name("SIZE")
      ->default_str("half of physical memory")
      ->check(
          [](const std::string& text) {
            return parse_memory_size(text) ? std::string()
                                           : "not a size such as 800M or 4G: " + text;
          },
          "");
  app.add_option("--report", options.report, "Write a CSV report of every input to FILE")
      ->type_name("FILE");
  app.add_flag("--overwrite", options.overwrite,
               "Replace existing outputs instead of skipping them");
  app.add_flag("--quiet", options.quiet, "No progress line and no summary");
  app.add_option("INPUT", options.inputs, "Image files and folders")->required()->type_name("");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::printf("%s", app.help().c_str());
    return 0;
  } catch (const CLI::CallForVersion&) {
    std::printf("dehaze-batch %s\n", dehaze_version());
    return 0;
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "dehaze-batch: %s\nTry 'dehaze-batch --help'.\n", e.what());
    return 2;
  }
  options.memory_budget = memory.empty() ? default_memory_budget() : *parse_memory_size(memory);
  return std::nullopt;
}

}  // namespace dehaze::batch
