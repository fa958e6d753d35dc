#include "batch/plan.h"

#include <sys/stat.h>

#include <tbb/parallel_for.h>
#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <system_error>
#include <tuple>
#include <utility>

#include "batch/memory_budget.h"

namespace dehaze::batch {

namespace fs = std::filesystem;

namespace {

// The path with symbolic links, "." and ".." resolved as far as it exists.
fs::path resolved(const fs::path& path) {
  std::error_code error;
  fs::path result = fs::weakly_canonical(fs::absolute(path, error), error);
  if (error) result = fs::absolute(path, error).lexically_normal();
  return result;
}

bool is_within(const fs::path& path, const fs::path& folder) {
  const auto [folder_end, path_at] =
      std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  if (folder_end == folder.end()) return true;
  // "/a/b/" against "/a/b/c": a trailing empty element still matches.
  return std::next(folder_end) == folder.end() && folder_end->empty();
}

bool is_hidden(const fs::path& path) {
  const std::string name = path.filename().string();
  return !name.empty() && name[0] == '.';
}

Format format_for(const Job& job, OutputFormat requested) {
  switch (requested) {
    case OutputFormat::png:
      return Format::png;
    case OutputFormat::jpeg:
      return Format::jpeg;
    case OutputFormat::tiff:
      return Format::tiff;
    case OutputFormat::webp:
      return Format::webp;
    case OutputFormat::bmp:
      return Format::bmp;
    case OutputFormat::same:
      break;
  }
  const Format input = job.header_known
                           ? job.header.format
                           : format_from_extension(job.input.string()).value_or(Format::other);
  return input == Format::other ? Format::png : input;
}

// STEM.EXT for the input's name: the input's own extension when it names
// the same format, else the format's usual one.
fs::path output_name(const fs::path& input, Format format) {
  fs::path name = input.filename();
  if (format_from_extension(name.string()) == format) return name;
  return name.replace_extension(extension_of(format));
}

// Fills in what the file's header says; an unreadable file keeps
// header_known false and is reported when it is processed.
void read_header(Job& job) {
  std::string ignored;
  job.header_known = read_image_header(job.input.string(), job.header, ignored);
  job.peak_bytes = job.header_known ? estimated_peak_bytes(job.header.width, job.header.height)
                                    : estimated_peak_bytes(0, 0);
}

// A file met while walking a folder counts when its content is a known
// image, or, when its content cannot tell (unreadable, empty, damaged),
// when its name says it is one.
bool counts_as_image(const fs::path& path) {
  return is_recognised_image(path.string()) || format_from_extension(path.string()).has_value();
}

class Walker {
 public:
  Walker(const fs::path& output_folder, Plan& plan)
      : output_folder_(resolved(output_folder)), plan_(plan) {}

  // Appends every image below `folder` to `found` as (path, path below
  // the folder), in name order.
  void walk(const fs::path& folder, const fs::path& below,
            std::vector<std::pair<fs::path, fs::path>>& found) {
    std::error_code error;
    fs::directory_iterator it(folder, error);
    if (error) {
      plan_.unlisted.push_back({folder, error.message()});
      return;
    }
    std::vector<fs::directory_entry> entries;
    for (; it != fs::directory_iterator(); it.increment(error)) {
      if (error) break;
      if (!is_hidden(it->path())) entries.push_back(*it);
    }
    if (error) {
      plan_.unlisted.push_back({folder, error.message()});
      return;
    }
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
      return a.path().filename() < b.path().filename();
    });
    for (const fs::directory_entry& entry : entries) {
      const fs::path name = entry.path().filename();
      std::error_code kind_error;
      if (entry.is_directory(kind_error)) {
        if (resolved(entry.path()) == output_folder_) continue;
        walk(entry.path(), below / name, found);
      } else if (counts_as_image(entry.path())) {
        found.emplace_back(entry.path(), below / name);
      }
    }
  }

 private:
  fs::path output_folder_;
  Plan& plan_;
};

struct FileIdentity {
  dev_t device;
  ino_t inode;
  bool operator<(const FileIdentity& other) const {
    return std::tie(device, inode) < std::tie(other.device, other.inode);
  }
};

std::optional<FileIdentity> identity_of(const fs::path& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return FileIdentity{info.st_dev, info.st_ino};
}

std::string quoted(const fs::path& path) {
  std::string text(1, '\'');
  text += path.string();
  text += '\'';
  return text;
}

}  // namespace

const char* extension_of(Format format) {
  switch (format) {
    case Format::bmp:
      return ".bmp";
    case Format::jpeg:
      return ".jpg";
    case Format::tiff:
      return ".tif";
    case Format::webp:
      return ".webp";
    case Format::png:
    case Format::other:
      break;
  }
  return ".png";
}

bool make_plan(const PlanRequest& request, Plan& plan, std::string& refusal) {
  plan = {};
  const fs::path output_folder = resolved(request.output_folder);
  Walker walker(request.output_folder, plan);

  // Every input file with the folder it was found in (empty for a file
  // given as such) and its path below that folder.
  struct Found {
    fs::path path, below;
    bool in_folder;
  };
  std::vector<Found> found;
  for (const std::string& given : request.inputs) {
    const fs::path input(given);
    if (is_within(resolved(input), output_folder)) {
      refusal = "the input " + quoted(input) + " is inside the output folder " +
                quoted(request.output_folder);
      return false;
    }
    std::error_code error;
    if (fs::is_directory(input, error)) {
      std::vector<std::pair<fs::path, fs::path>> below;
      walker.walk(input, {}, below);
      for (auto& [path, relative] : below) found.push_back({path, relative, true});
    } else {
      found.push_back({input, input.filename(), false});
    }
  }

  // The headers decide the formats, hence the names; they are read side by
  // side, as a large collection spends most of the planning here.
  std::vector<Job> candidates(found.size());
  tbb::parallel_for(std::size_t{0}, found.size(), [&](std::size_t i) {
    Job& job = candidates[i];
    job.input = found[i].path;
    read_header(job);
    job.output_format = format_for(job, request.format);
    const fs::path name = output_name(found[i].below, job.output_format);
    job.output = found[i].in_folder ? request.output_folder / found[i].below.parent_path() / name
                                    : request.output_folder / name;
  });

  // One input named twice (a file and its folder, say) is one job; two
  // different inputs on one output are refused.
  std::map<fs::path, std::pair<fs::path, fs::path>> by_output;  // output -> (input, as given)
  std::set<fs::path> inputs;
  std::set<FileIdentity> input_files;
  for (const Job& job : candidates) {
    inputs.insert(resolved(job.input));
    if (const auto identity = identity_of(job.input)) input_files.insert(*identity);
  }
  std::set<fs::path> folders;
  for (Job& job : candidates) {
    const fs::path input = resolved(job.input);
    const fs::path output = resolved(job.output);
    const auto [earlier, inserted] = by_output.try_emplace(output, input, job.input);
    if (!inserted) {
      if (earlier->second.first == input) continue;
      refusal = quoted(earlier->second.second) + " and " + quoted(job.input) +
                " would both be written to " + quoted(job.output);
      return false;
    }
    const auto output_identity = identity_of(output);
    if (inputs.count(output) != 0 ||
        (output_identity && input_files.count(*output_identity) != 0)) {
      refusal = "the output " + quoted(job.output) + " would replace an input";
      return false;
    }
    std::error_code error;
    job.skip = !request.overwrite && fs::exists(fs::symlink_status(job.output, error));
    folders.insert(job.output.parent_path());
    plan.jobs.push_back(std::move(job));
  }
  plan.output_folders.assign(folders.begin(), folders.end());
  if (plan.output_folders.empty()) plan.output_folders.push_back(request.output_folder);
  return true;
}

}  // namespace dehaze::batch
