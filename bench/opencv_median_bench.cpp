// cv::medianBlur, single-threaded, on the same minimum-channel image as
// median_filter/w25/0.5MP: a yardstick from a widely used library. Its
// border handling differs (replicated edges, not a clipped window), so only
// the speed compares.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <string>

#include "bench_inputs.h"

using namespace dehaze::detail;

namespace {

constexpr int kWindow = 25;

void opencv_median(benchmark::State& state, const BenchSize& size) {
  const Image& source = *pipeline_run(size).context.min_channel_image;
  const cv::Mat src(source.height, source.width, CV_8UC1, source.imageData,
                    static_cast<std::size_t>(source.widthStep));
  cv::Mat dst(source.height, source.width, CV_8UC1);
  const int threads = cv::getNumThreads();
  cv::setNumThreads(1);
  for (auto _ : state) {
    cv::medianBlur(src, dst, kWindow);
    benchmark::DoNotOptimize(dst.data);
    benchmark::ClobberMemory();
  }
  cv::setNumThreads(threads);
  finish_case(state, static_cast<std::int64_t>(source.width) * source.height, size);
}

const bool registered = [] {
  register_case("cv::medianBlur/w" + std::to_string(kWindow) + "/" + kHalfMegapixel.label,
                kHalfMegapixel, false,
                [](benchmark::State& state) { opencv_median(state, kHalfMegapixel); });
  return true;
}();

}  // namespace
