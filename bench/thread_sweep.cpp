// One image on 1, 2, 4, 8 and 15 threads through the C API, warm: the
// median time of each thread count over interleaved rounds, its speed-up
// and efficiency against one thread, at 0.5 MP and 12 MP.
//
//   thread_sweep [ROUNDS]        the sweep (default 9 rounds)
//   thread_sweep --peak SIZE N   one call on a fresh process with N threads
//                                at SIZE (0.5MP or 12MP), then the peak
//                                resident memory in bytes per pixel

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_inputs.h"
#include "dehaze/dehaze.h"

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
  std::vector<std::vector<double>> times(kCounts);
  for (const int threads : kThreadCounts) call_ms(call, threads);  // warm-up
  for (int round = 0; round < rounds; ++round) {
    // Each round starts at another thread count, so that no count always
    // follows the same one.
    for (int k = 0; k < kCounts; ++k) {
      const int i = (k + round) % kCounts;
      times[i].push_back(call_ms(call, kThreadCounts[i]));
    }
  }
  const double one = median(times[0]);
  std::printf("%s (%s, %dx%d), %d rounds\n", size.label, dehaze::detail::input_kind(size),
              call.input.width, call.input.height, rounds);
  std::printf("| threads | median ms | min ms | speed-up | efficiency |\n");
  std::printf("| ---: | ---: | ---: | ---: | ---: |\n");
  for (int i = 0; i < kCounts; ++i) {
    const double m = median(times[i]);
    const double fastest = *std::min_element(times[i].begin(), times[i].end());
    std::printf("| %d | %.1f | %.1f | %.2fx | %.0f %% |\n", kThreadCounts[i], m, fastest, one / m,
                100.0 * one / m / kThreadCounts[i]);
  }
  std::printf("\n");
}

int peak(const char* label, int threads) {
  const BenchSize* size = nullptr;
  for (const BenchSize& s : dehaze::detail::kBenchSizes) {
    if (std::strcmp(s.label, label) == 0) size = &s;
  }
  if (size == nullptr) {
    std::fprintf(stderr, "thread_sweep: unknown size '%s'\n", label);
    return 1;
  }
  Call call{dehaze::detail::hazy_input(*size), {}};
  call.output.resize(static_cast<std::size_t>(call.input.width) * call.input.height * 3);
  call_ms(call, threads);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const double pixels = static_cast<double>(call.input.width) * call.input.height;
  std::printf("%s, %d threads: peak %ld KiB, %.1f bytes per pixel\n", size->label, threads,
              usage.ru_maxrss, usage.ru_maxrss * 1024.0 / pixels);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--peak") == 0) return peak(argv[2], std::atoi(argv[3]));
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  for (const BenchSize& size : dehaze::detail::kBenchSizes) sweep(size, rounds);
  return 0;
}
