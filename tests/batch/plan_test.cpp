// Finding the inputs, naming the outputs, refusing what would clash, and
// reading memory sizes.

#include "batch/plan.h"

#include <gtest/gtest.h>

#include <map>

#include "batch/memory_budget.h"
#include "batch_fixture.h"

namespace {

using namespace dehaze::batch;
using batch_test::write_bytes;
using batch_test::write_input;
namespace fs = std::filesystem;

std::map<std::string, std::string> outputs_by_input(const Plan& plan, const fs::path& root) {
  std::map<std::string, std::string> names;
  for (const Job& job : plan.jobs) {
    names[fs::relative(job.input, root).string()] = fs::relative(job.output, root).string();
  }
  return names;
}

TEST(Plan, FolderInputsKeepTheirPathsAndSkipHiddenFilesTextAndTheOutputFolder) {
  TempDir dir;
  const fs::path in = dir.path() / "in";
  fs::create_directories(in / "sub" / "deeper");
  fs::create_directories(in / ".hidden");
  fs::create_directories(in / "results");
  write_input(in / "a.png", 8, 6);
  write_input(in / "sub" / "deeper" / "b.JPG", 8, 6);
  write_input(in / ".hidden" / "c.png", 8, 6);
  write_input(in / ".d.png", 8, 6);
  write_input(in / "results" / "old.png", 8, 6);
  write_input(in / "no_extension.png", 8, 6);
  fs::rename(in / "no_extension.png", in / "no_extension");  // content only to go by
  write_bytes(in / "notes.txt", "not an image\n");
  write_bytes(in / "fake.jpg", "not an image either\n");  // kept: its name says image

  for (const auto& [format, expected] :
       std::vector<std::pair<OutputFormat, std::map<std::string, std::string>>>{
           {OutputFormat::same,
            {{"in/a.png", "in/results/a.png"},
             {"in/fake.jpg", "in/results/fake.jpg"},
             {"in/no_extension", "in/results/no_extension.png"},
             {"in/sub/deeper/b.JPG", "in/results/sub/deeper/b.JPG"}}},
           {OutputFormat::bmp,
            {{"in/a.png", "in/results/a.bmp"},
             {"in/fake.jpg", "in/results/fake.bmp"},
             {"in/no_extension", "in/results/no_extension.bmp"},
             {"in/sub/deeper/b.JPG", "in/results/sub/deeper/b.bmp"}}}}) {
    Plan plan;
    std::string refusal;
    ASSERT_TRUE(make_plan({{in.string()}, in / "results", format, false}, plan, refusal))
        << refusal;
    EXPECT_EQ(outputs_by_input(plan, dir.path()), expected) << "format " << int(format);
    EXPECT_TRUE(plan.unlisted.empty());
  }
}

TEST(Plan, FileInputsGoToTheTopOfTheOutputFolderAndExistingOutputsAreSkipped) {
  TempDir dir;
  fs::create_directories(dir.path() / "x" / "y");
  fs::create_directories(dir.path() / "out");
  write_input(dir.path() / "x" / "y" / "one.png", 8, 6);
  write_input(dir.path() / "two.bmp", 8, 6);
  write_input(dir.path() / "out" / "two.bmp", 8, 6);  // an earlier result
  const std::vector<std::string> inputs{(dir.path() / "x" / "y" / "one.png").string(),
                                        (dir.path() / "two.bmp").string()};
  for (const bool overwrite : {false, true}) {
    Plan plan;
    std::string refusal;
    ASSERT_TRUE(
        make_plan({inputs, dir.path() / "out", OutputFormat::same, overwrite}, plan, refusal))
        << refusal;
    ASSERT_EQ(plan.jobs.size(), 2u);
    EXPECT_EQ(plan.jobs[0].output, dir.path() / "out" / "one.png");
    EXPECT_FALSE(plan.jobs[0].skip);
    EXPECT_EQ(plan.jobs[1].output, dir.path() / "out" / "two.bmp");
    EXPECT_EQ(plan.jobs[1].skip, !overwrite);
    EXPECT_TRUE(plan.jobs[0].header_known);
    EXPECT_EQ(plan.jobs[0].header.width, 8);
    EXPECT_EQ(plan.jobs[0].header.height, 6);
  }
}

TEST(Plan, RefusesInputsThatWouldClash) {
  TempDir dir;
  const fs::path root = dir.path();
  fs::create_directories(root / "in");
  fs::create_directories(root / "other");
  fs::create_directories(root / "out");
  write_input(root / "in" / "a.png", 8, 6);
  write_input(root / "in" / "a.bmp", 8, 6);
  write_input(root / "other" / "a.png", 8, 6);
  write_input(root / "linked.bmp", 8, 6);
  fs::create_hard_link(root / "linked.bmp", root / "out" / "linked.bmp");

  struct Case {
    const char* what;
    std::vector<std::string> inputs;
    fs::path output;
    OutputFormat format;
    const char* message;  // empty: accepted
  };
  const std::vector<Case> cases{
      {"two files, one name",
       {"in/a.png", "other/a.png"},
       "out",
       OutputFormat::same,
       "would both be written to"},
      {"two formats, one output format",
       {"in"},
       "out",
       OutputFormat::png,
       "would both be written to"},
      {"input inside the output folder",
       {"in/a.png"},
       "in",
       OutputFormat::bmp,
       "is inside the output folder"},
      {"input folder is the output folder",
       {"in"},
       "in/.",
       OutputFormat::bmp,
       "is inside the output folder"},
      {"output is a link to an input",
       {"linked.bmp"},
       "out",
       OutputFormat::same,
       "would replace an input"},
      {"a file and its folder", {"in", "in/a.png"}, "out", OutputFormat::same, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> inputs;
    for (const std::string& input : c.inputs) inputs.push_back((root / input).string());
    Plan plan;
    std::string refusal;
    const bool accepted = make_plan({inputs, root / c.output, c.format, false}, plan, refusal);
    if (*c.message == '\0') {
      EXPECT_TRUE(accepted) << c.what << ": " << refusal;
      EXPECT_EQ(plan.jobs.size(), 2u) << c.what;
    } else {
      EXPECT_FALSE(accepted) << c.what;
      EXPECT_NE(refusal.find(c.message), std::string::npos) << c.what << ": " << refusal;
    }
  }
}

TEST(MemorySize, ReadsBinarySuffixesAndRefusesTheRest) {
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases{
      {"65536", 65536},    {"800M", 800ull << 20}, {"4G", 4ull << 30},
      {"4g", 4ull << 30},  {"1.5G", 3ull << 29},   {"512KiB", 512ull << 10},
      {"2TB", 2ull << 40}, {"100B", 100},          {"", std::nullopt},
      {"0", std::nullopt}, {"-1G", std::nullopt},  {"12Q", std::nullopt},
      {"G", std::nullopt}, {"4 G", std::nullopt},  {"1e400", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(parse_memory_size(text), expected) << "'" << text << "'";
  }
}

TEST(MemorySize, EstimateGrowsWithThePixelsAndCoversTheLibrarysPeak) {
  // The library's planes alone take more than 16 bytes a pixel.
  EXPECT_GE(estimated_peak_bytes(4000, 3000), 4000ull * 3000 * 19);
  EXPECT_LT(estimated_peak_bytes(1, 1), estimated_peak_bytes(2, 1));
  EXPECT_GT(default_memory_budget(), 0u);
}

}  // namespace
