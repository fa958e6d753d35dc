#include "pipeline/haze_removal.h"

#include <cstdio>

#include "planes/plane_ops.h"
#include "restore/restore.h"
#include "smoothing/bilateral_filter.h"
#include "smoothing/bilateral_state.h"
#include "veil/airlight.h"
#include "veil/veil.h"

namespace {

constexpr double kSigmaSpatial = 0.025;
constexpr double kSigmaRange = 0.06274509803921569;  // 16 / 255
constexpr double kRangeWidth = 16.062745098039215;   // kSigmaRange * 256

void allocate_context(const Image& input, HazeRemovalContext& context) {
  const int rows = context.height;
  const int cols = context.width;
  context.output_image = create_image(cols, rows, input.nChannels);
  context.min_channel_image = create_image(cols, rows, 1);
  context.veil_image = create_image(cols, rows, 1);
  context.filtered_min = jd_allocu(rows, cols);
  context.refined_veil = jd_allocu(rows, cols);
  context.transmission = jd_allocd(rows, cols);
}

// Frees a temporary plane copy when a scope ends, including by an exception.
class PlaneCopy {
 public:
  explicit PlaneCopy(BytePlane plane) : plane_(plane) {}
  ~PlaneCopy() { release_plane(plane_); }
  PlaneCopy(const PlaneCopy&) = delete;
  PlaneCopy& operator=(const PlaneCopy&) = delete;
  BytePlane get() const { return plane_; }
  void release() { release_plane(plane_); }

 private:
  BytePlane plane_;
};

}  // namespace

void run_haze_removal(const Image& input, HazeRemovalContext& context) {
  allocate_context(input, context);

  min_channel(input, context);
  const int airlight = estimate_airlight(context);
  std::printf("airlight= %d\n", airlight);
  std::fflush(stdout);

  estimate_veil(context);

  PlaneCopy min_copy(copy_to_plane(*context.min_channel_image));
  ConstantTimeBilateralFilter state;
  BilateralRelease state_release(state);
  init(state, context.height, context.width, kSigmaSpatial, kSigmaRange);
  filter(state, context.filtered_min, min_copy.get(), 0.0);
  min_copy.release();

  PlaneCopy veil_copy(copy_to_plane(*context.veil_image));
  state.sigma_spatial = kSigmaSpatial;
  state.sigma_range = kSigmaRange;
  delete[] state.range_table;
  state.range_table = nullptr;
  state.range_table = make_range_table(kRangeWidth);
  joint_filter(state, context.refined_veil, veil_copy.get(), context.filtered_min, 0.0);

  restore_from_veil(context.refined_veil, context, input, airlight);

  // The veil copy goes first; the filter state is released last, as the
  // scope of this run ends.
  veil_copy.release();
}

void release_context(HazeRemovalContext& context) {
  release_image(context.min_channel_image);
  release_image(context.veil_image);
  release_image(context.output_image);
  release_plane(context.filtered_min);
  release_plane(context.refined_veil);
  release_plane(context.transmission);
}
