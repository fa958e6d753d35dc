// The batch command end to end: which files it takes, what it writes, how
// it reports failures, reruns and refusals.

#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <regex>
#include <sstream>

#include "batch_fixture.h"
#include "dehaze/dehaze.h"
#include "support/test_images.h"

namespace {

using namespace batch_test;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The fields of one CSV line, quotes undone.
std::vector<std::string> csv_fields(const std::string& line) {
  std::vector<std::string> fields(1);
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted && c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
      fields.back() += '"';
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (c == ',' && !quoted) {
      fields.emplace_back();
    } else {
      fields.back() += c;
    }
  }
  return fields;
}

// Report rows by input path, without the header.
std::map<std::string, std::vector<std::string>> report_rows(const fs::path& report) {
  std::map<std::string, std::vector<std::string>> rows;
  const auto lines = lines_of(read_bytes(report));
  EXPECT_FALSE(lines.empty());
  if (lines.empty()) return rows;
  EXPECT_EQ(lines[0], "input,output,width,height,airlight,seconds,status");
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::vector<std::string> fields = csv_fields(lines[i]);
    EXPECT_EQ(fields.size(), 7u) << lines[i];
    if (!fields.empty()) rows[fields[0]] = fields;
  }
  return rows;
}

std::string truncated_copy_of(const fs::path& path) {
  const std::string bytes = read_bytes(path);
  return bytes.substr(0, bytes.size() / 2);
}

TEST(BatchCli, FolderOfGoodAndBadFilesWritesTheGoodOnesAndNamesEachBadOne) {
  TempDir dir;
  const fs::path in = dir.path() / "in", out = dir.path() / "out";
  fs::create_directories(in / "sub");
  write_input(in / "good.png", 64, 48, 1);
  write_input(in / "sub" / "also_good.bmp", 50, 70, 2);
  write_input(dir.path() / "whole.png", 300, 200, 3);
  write_bytes(in / "text.jpg", "just some text\n");
  write_bytes(in / "empty.png", "");
  write_bytes(in / "truncated.png", truncated_copy_of(dir.path() / "whole.png"));
  fs::create_symlink(dir.path() / "nowhere.jpg", in / "dangling.jpg");
  write_bytes(in / "notes.txt", "not a photo, not a failure\n");
  std::vector<std::string> bad{"text.jpg", "empty.png", "truncated.png", "dangling.jpg"};
  if (::geteuid() != 0) {  // root reads anything
    write_input(in / "unreadable.png", 8, 8);
    ::chmod((in / "unreadable.png").c_str(), 0);
    bad.push_back("unreadable.png");
  }

  const fs::path report = dir.path() / "report.csv";
  const ToolRun run =
      run_batch({"-o", out.string(), "-f", "bmp", "--report", report.string(), in.string()});
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(files_below(out), (std::set<std::string>{"good.bmp", "sub/also_good.bmp"}));
  EXPECT_EQ(read_bytes(out / "good.bmp"), dehaze_result_bmp(in / "good.png"));
  EXPECT_EQ(read_bytes(out / "sub" / "also_good.bmp"),
            dehaze_result_bmp(in / "sub" / "also_good.bmp"));

  // One line per bad file, then the summary.
  const auto lines = lines_of(run.err);
  ASSERT_EQ(lines.size(), bad.size() + 1) << run.err;
  for (const std::string& name : bad) {
    const std::string prefix = "dehaze-batch: cannot read '" + (in / name).string() + "': ";
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& line) {
                              return line.rfind(prefix, 0) == 0 && line.size() > prefix.size();
                            }),
              1)
        << name << "\n"
        << run.err;
  }
  EXPECT_EQ(
      lines.back().rfind(
          "dehaze-batch: 2 written, 0 skipped, " + std::to_string(bad.size()) + " failed in ", 0),
      0u)
      << lines.back();

  const auto rows = report_rows(report);
  ASSERT_EQ(rows.size(), bad.size() + 2);
  const auto& good = rows.at((in / "good.png").string());
  EXPECT_EQ(good[1], (out / "good.bmp").string());
  EXPECT_EQ(good[2], "64");
  EXPECT_EQ(good[3], "48");
  EXPECT_TRUE(std::regex_match(good[4], std::regex("[0-9]+"))) << good[4];
  EXPECT_TRUE(std::regex_match(good[5], std::regex("[0-9]+\\.[0-9]{3}"))) << good[5];
  EXPECT_EQ(good[6], "ok");
  EXPECT_EQ(rows.at((in / "empty.png").string())[6], "failed: file is empty");
  for (const std::string& name : bad) {
    EXPECT_EQ(rows.at((in / name).string())[6].rfind("failed: ", 0), 0u) << name;
  }
}

TEST(BatchCli, RerunSkipsWhatExistsAndOverwriteReplacesIt) {
  TempDir dir;
  const fs::path out = dir.path() / "out";
  write_input(dir.path() / "a.png", 40, 30, 1);
  write_input(dir.path() / "b.png", 30, 40, 2);
  const std::vector<std::string> inputs{(dir.path() / "a.png").string(),
                                        (dir.path() / "b.png").string()};
  auto run_with = [&](std::vector<std::string> extra) {
    std::vector<std::string> args{"-o",  out.string(), "-f",
                                  "bmp", "--report",   (dir.path() / "r.csv").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), inputs.begin(), inputs.end());
    return run_batch(args);
  };
  ASSERT_EQ(run_with({}).status, 0);
  const std::string expected_a = dehaze_result_bmp(dir.path() / "a.png");
  ASSERT_EQ(read_bytes(out / "a.bmp"), expected_a);

  // A stand-in for a.bmp is kept by a rerun, replaced with --overwrite; a
  // missing b.bmp is made again either way.
  write_bytes(out / "a.bmp", "kept");
  fs::remove(out / "b.bmp");
  ToolRun rerun = run_with({});
  EXPECT_EQ(rerun.status, 0) << rerun.err;
  EXPECT_EQ(read_bytes(out / "a.bmp"), "kept");
  EXPECT_TRUE(fs::exists(out / "b.bmp"));
  auto rows = report_rows(dir.path() / "r.csv");
  EXPECT_EQ(rows.at(inputs[0])[6], "skipped");
  EXPECT_EQ(rows.at(inputs[0])[2], "40");  // the input's size is still known
  EXPECT_EQ(rows.at(inputs[1])[6], "ok");
  EXPECT_NE(rerun.err.find("1 written, 1 skipped, 0 failed"), std::string::npos) << rerun.err;

  const ToolRun overwrite = run_with({"--overwrite"});
  EXPECT_EQ(overwrite.status, 0) << overwrite.err;
  EXPECT_EQ(read_bytes(out / "a.bmp"), expected_a);
  rows = report_rows(dir.path() / "r.csv");
  EXPECT_EQ(rows.at(inputs[0])[6], "ok");
  EXPECT_EQ(files_below(out), (std::set<std::string>{"a.bmp", "b.bmp"}));
}

TEST(BatchCli, UsageErrorsAndRefusalsExitTwoBeforeAnyWork) {
  TempDir dir;
  fs::create_directories(dir.path() / "in");
  fs::create_directories(dir.path() / "other");
  write_input(dir.path() / "in" / "a.png", 16, 12);
  write_input(dir.path() / "other" / "a.png", 16, 12);
  const std::string out = (dir.path() / "out").string();
  const std::string a = (dir.path() / "in" / "a.png").string();
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const std::vector<Case> cases{
      {{}, "required"},
      {{a}, "--output"},
      {{"-o", out}, "INPUT"},
      {{"-o", out, "-q", "0", a}, "--quality"},
      {{"-o", out, "-q", "101", a}, "--quality"},
      {{"-o", out, "-j", "0", a}, "--jobs"},
      {{"-o", out, "--memory", "lots", a}, "--memory"},
      {{"-o", out, "-f", "gif", a}, "--format"},
      {{"-o", out, "--frobnicate", a}, "--frobnicate"},
      {{"-o", out, a, (dir.path() / "other" / "a.png").string()}, "would both be written to"},
      {{"-o", (dir.path() / "in").string(), a}, "is inside the output folder"},
  };
  for (const Case& c : cases) {
    const ToolRun run = run_batch(c.args);
    std::string shown;
    for (const auto& arg : c.args) shown += arg + " ";
    EXPECT_TRUE(run.exited) << shown;
    EXPECT_EQ(run.status, 2) << shown << "\n" << run.err;
    EXPECT_EQ(run.err.rfind("dehaze-batch: ", 0), 0u) << shown << "\n" << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << shown << "\n" << run.err;
    EXPECT_FALSE(fs::exists(out)) << shown;
  }
  EXPECT_EQ(files_below(dir.path()), (std::set<std::string>{"in/a.png", "other/a.png"}));
}

TEST(BatchCli, HelpVersionAndAnOutputFolderThatCannotBeMade) {
  const ToolRun help = run_batch({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--memory"), std::string::npos) << help.out;
  const ToolRun version = run_batch({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, std::string("dehaze-batch ") + dehaze_version() + "\n");

  TempDir dir;
  write_input(dir.path() / "a.png", 16, 12);
  write_bytes(dir.path() / "file", "in the way");
  const fs::path out = dir.path() / "file" / "out";
  const ToolRun run = run_batch({"-o", out.string(), (dir.path() / "a.png").string()});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("dehaze-batch: cannot write '" + (dir.path() / "file").string()),
            std::string::npos)
      << run.err;
}

TEST(BatchCli, ManPageNamesEveryOptionOfTheHelp) {
  const ToolRun help = run_batch({"--help"});
  const std::string page = read_bytes(fs::path(DEHAZE_SOURCE_DIR) / "doc" / "dehaze-batch.1");
  ASSERT_FALSE(page.empty());
  const std::regex option("--([a-z]+)");
  int options = 0;
  for (auto it = std::sregex_iterator(help.out.begin(), help.out.end(), option);
       it != std::sregex_iterator(); ++it, ++options) {
    // The page writes a dash as \-.
    EXPECT_NE(page.find("\\-\\-" + (*it)[1].str()), std::string::npos) << (*it)[0];
  }
  EXPECT_GE(options, 9);
}

// Runs the batch with standard error on a terminal; what it wrote there.
std::string run_on_terminal(const std::vector<std::string>& args) {
  std::vector<std::string> strings{DEHAZE_BATCH_EXE};
  strings.insert(strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  int terminal = -1;
  const pid_t pid = ::forkpty(&terminal, nullptr, nullptr, nullptr);
  if (pid == 0) {
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(terminal, buffer, sizeof buffer);
    if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // EIO once the child has gone
  }
  ::close(terminal);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return text;
}

TEST(BatchCli, ProgressLineOnATerminalUnlessQuiet) {
  TempDir dir;
  const fs::path in = dir.path() / "in";
  fs::create_directories(in);
  for (int i = 0; i < 20; ++i) write_input(in / ("p" + std::to_string(i) + ".png"), 1000, 750, i);
  // Cut short, of the same size: it fails first, so that the later lines
  // show it.
  write_bytes(in / "a_cut.png", truncated_copy_of(in / "p0.png"));
  const std::vector<std::string> args{"-j", "1", "-f", "bmp", in.string()};

  std::vector<std::string> shown = args;
  shown.insert(shown.begin(), {"-o", (dir.path() / "shown").string()});
  const std::string text = run_on_terminal(shown);
  // Redrawn in place: done/total, the rate, the time left, the last error.
  EXPECT_TRUE(std::regex_search(text, std::regex("\\r\x1b\\[K[0-9]+/21, [0-9.]+ images/s")))
      << text;
  EXPECT_NE(text.find("ETA "), std::string::npos) << text;
  EXPECT_NE(text.find("last error: cannot read '"), std::string::npos) << text;
  EXPECT_NE(text.find("20 written, 0 skipped, 1 failed"), std::string::npos) << text;

  std::vector<std::string> quiet = args;
  quiet.insert(quiet.begin(), {"--quiet", "-o", (dir.path() / "quiet").string()});
  const std::string quiet_text = run_on_terminal(quiet);
  EXPECT_EQ(quiet_text.find("images/s"), std::string::npos) << quiet_text;
  EXPECT_EQ(quiet_text.find("written"), std::string::npos) << quiet_text;
  EXPECT_NE(quiet_text.find("cannot read '"), std::string::npos) << quiet_text;  // errors stay
}

}  // namespace
