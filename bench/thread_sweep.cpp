// One image on 1, 2, 4, 8 and 15 threads through the C API, warm: the
// median time of each thread count over interleaved rounds, its speed-up
// and efficiency against one thread, at 0.5 MP and 12 MP. Within a round
// each count makes two calls in a row; the second is the warm one, and
// the first, which follows another count, is shown beside it.
//
//   thread_sweep [ROUNDS]        the sweep (default 9 rounds)
//   thread_sweep --peak IMAGE N  the command's call on an image file (decoded,
//                                restored in place) with N threads, then the
//                                process's peak resident memory per pixel

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/image_file.h"
#include "bench_inputs.h"
#include "dehaze/dehaze.hpp"

namespace {

using dehaze::detail::BenchSize;
using dehaze::detail::Image;

constexpr int kThreadCounts[] = {1, 2, 4, 8, 15};

struct Call {
  const Image& input;
  std::vector<unsigned char> output;
};

double call_ms(Call& call, int threads) {
  const Image& in = call.input;
  const auto start = std::chrono::steady_clock::now();
  const int status =
      dehaze_remove_haze(in.imageData, in.widthStep, in.width, in.height, call.output.data(),
                         3 * static_cast<ptrdiff_t>(in.width), threads, nullptr);
  const auto stop = std::chrono::steady_clock::now();
  if (status != DEHAZE_OK) {
    std::fprintf(stderr, "thread_sweep: %s\n", dehaze_strerror(status));
    std::exit(1);
  }
  return std::chrono::duration<double, std::milli>(stop - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

void sweep(const BenchSize& size, int rounds) {
  Call call{dehaze::detail::hazy_input(size), {}};
  call.output.resize(static_cast<std::size_t>(call.input.width) * call.input.height * 3);
  constexpr int kCounts = static_cast<int>(std::size(kThreadCounts));
  // Per thread count: the first call after another count (whose workers
  // may have gone to sleep), then the warm call right after it.
  std::vector<std::vector<double>> first(kCounts), warm(kCounts);
  for (const int threads : kThreadCounts) call_ms(call, threads);  // warm-up
  for (int round = 0; round < rounds; ++round) {
    // Each round starts at another thread count, so that no count always
    // follows the same one.
    for (int k = 0; k < kCounts; ++k) {
      const int i = (k + round) % kCounts;
      first[i].push_back(call_ms(call, kThreadCounts[i]));
      warm[i].push_back(call_ms(call, kThreadCounts[i]));
    }
  }
  const double one = median(warm[0]);
  const double one_first = median(first[0]);
  std::printf("%s (%s, %dx%d), %d rounds\n", size.label, dehaze::detail::input_kind(size),
              call.input.width, call.input.height, rounds);
  std::printf(
      "| threads | warm median ms | min ms | speed-up | efficiency | after another count: "
      "median ms | speed-up |\n");
  std::printf("| ---: | ---: | ---: | ---: | ---: | ---: | ---: |\n");
  for (int i = 0; i < kCounts; ++i) {
    const double m = median(warm[i]);
    const double fastest = *std::min_element(warm[i].begin(), warm[i].end());
    const double f = median(first[i]);
    std::printf("| %d | %.1f | %.1f | %.2fx | %.0f %% | %.1f | %.2fx |\n", kThreadCounts[i], m,
                fastest, one / m, 100.0 * one / m / kThreadCounts[i], f, one_first / f);
  }
  std::printf("\n");
}

// The command's own call on an image file: decoded, then restored in place
// with `threads` threads; the process's peak resident memory after it.
int peak(const char* path, int threads) {
  dehaze::Image image;
  std::string error;
  if (!dehaze::app::load_colour_image(path, image, error)) {
    std::fprintf(stderr, "thread_sweep: cannot read '%s': %s\n", path, error.c_str());
    return 1;
  }
  dehaze::Options options;
  options.threads = threads;
  dehaze::remove_haze(image.view(), image.view(), options);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const double pixels = static_cast<double>(image.width()) * image.height();
  std::printf("%s (%dx%d), %d threads: peak %ld KiB, %.1f bytes per pixel (%.1f in kB)\n", path,
              image.width(), image.height(), threads, usage.ru_maxrss,
              usage.ru_maxrss * 1024.0 / pixels, usage.ru_maxrss * 1000.0 / pixels);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--peak") == 0) return peak(argv[2], std::atoi(argv[3]));
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  for (const BenchSize& size : dehaze::detail::kBenchSizes) sweep(size, rounds);
  return 0;
}
