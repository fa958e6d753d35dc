// The yardstick of the whole-run benchmark: OpenCV's own start, load and
// save of a file, cv::imread(IMREAD_COLOR) then cv::imwrite of res.bmp,
// with nothing between.

#include <cstdio>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: opencv_load_save IMAGE\n");
    return 2;
  }
  const cv::Mat image = cv::imread(argv[1], cv::IMREAD_COLOR);
  if (image.empty() || !cv::imwrite("res.bmp", image)) return 1;
  return 0;
}
