#include "pipeline/haze_removal.h"

#include <cstdint>
#include <new>
#include <vector>

#include "cpu/kernel_choice.h"
#include "parallel/parallel_for.h"
#include "planes/plane_ops.h"
#include "planes/sample_block.h"
#include "restore/restore.h"
#include "smoothing/bilateral_filter.h"
#include "smoothing/bilateral_state.h"
#include "veil/airlight.h"
#include "veil/veil.h"

namespace dehaze::detail {

namespace {

constexpr double kSigmaSpatial = 0.025;
constexpr double kSigmaRange = 0.06274509803921569;  // 16 / 255
constexpr double kRangeWidth = 16.062745098039215;   // kSigmaRange * 256

void allocate_context(const Image& input, HazeRemovalContext& context) {
  const int rows = context.height;
  const int cols = context.width;
  if (context.destination == nullptr) {
    context.output_image = create_image(cols, rows, input.nChannels);
  }
  context.min_channel_image = create_image(cols, rows, 1);
  context.veil_image = create_image(cols, rows, 1);
  context.filtered_min = jd_allocu(rows, cols);
  context.refined_veil = jd_allocu(rows, cols);
  if (context.kernels.reference || context.keep_transmission) {
    context.transmission = jd_allocd(rows, cols);
  }
}

// The packed byte plane the bilateral stages read an image through, freed
// when its scope ends, including by an exception. The straightforward run
// copies the image; the fast one points the rows at the image's own samples
// when they are packed already (no padding after a row), which saves a
// block of fresh memory and a copy, and reads the same bytes.
class PackedPlane {
 public:
  PackedPlane(const Image& image, bool copy) {
    if (copy || image.width <= 0 || image.height <= 0 || image.widthStep != image.width) {
      copy_ = copy_to_plane(image);
      plane_ = copy_;
    } else {
      rows_.resize(static_cast<std::size_t>(image.height));
      for (int y = 0; y < image.height; ++y) rows_[y] = image_row(image, y);
      plane_ = rows_.data();
    }
  }
  ~PackedPlane() { release_plane(copy_); }
  PackedPlane(const PackedPlane&) = delete;
  PackedPlane& operator=(const PackedPlane&) = delete;
  BytePlane get() const { return plane_; }
  void release() {
    release_plane(copy_);
    rows_.clear();
    plane_ = nullptr;
  }

 private:
  BytePlane copy_ = nullptr;
  std::vector<std::uint8_t*> rows_;
  BytePlane plane_ = nullptr;
};

// The samples of a packed byte plane of the context's size that nothing has
// written yet.
LentMemory unwritten(BytePlane plane, const HazeRemovalContext& context) {
  if (context.height <= 0 || context.width <= 0) return {};
  return {plane[0],
          static_cast<std::size_t>(context.height) * static_cast<std::size_t>(context.width)};
}

// The transmission plane's samples, which nothing writes before the last
// stage: the fast stages before it keep their large scratch buffers there.
LentMemory unwritten_transmission(const HazeRemovalContext& context) {
  if (context.height <= 0 || context.width <= 0 || context.transmission == nullptr) return {};
  return {context.transmission[0], static_cast<std::size_t>(context.height) *
                                       static_cast<std::size_t>(context.width) * sizeof(double)};
}

}  // namespace

namespace {

int run_stages(const Image& input, HazeRemovalContext& context) {
  allocate_context(input, context);

  min_channel(input, context);
  const int airlight = estimate_airlight(context);
  if (context.on_airlight) context.on_airlight(airlight);

  // The straightforward run allocates every buffer as its stage first did.
  const bool reference = !DEHAZE_FAST_KERNELS || context.kernels.reference;
  const LentMemory lent = reference ? LentMemory{} : unwritten_transmission(context);
  // Without a transmission plane, the two planes the filters write later
  // hold the veil's scratch images.
  const bool planes_lent = !reference && context.transmission == nullptr;
  estimate_veil(context, planes_lent ? unwritten(context.filtered_min, context) : lent,
                planes_lent ? unwritten(context.refined_veil, context) : LentMemory{});

  PackedPlane min_copy(*context.min_channel_image, reference);
  ConstantTimeBilateralFilter state;
  BilateralRelease state_release(state);
  init(state, context.height, context.width, kSigmaSpatial, kSigmaRange);
  state.kernels = context.kernels;
  state.threads = context.threads;
  // Without a transmission plane to borrow, the filters get a block of
  // their own (fast_filter_work_bytes: the guided filter's stack of levels
  // where the kernels stack them).
  SampleBlockOwner<unsigned char> filter_work;
  state.lent = lent;
  if (planes_lent) {
    const std::size_t bytes = fast_filter_work_bytes(state);
    if (bytes > 0) {
      filter_work = allocate_samples<unsigned char>(bytes);
      if (!filter_work) throw std::bad_alloc();
      state.lent = {filter_work.get(), bytes};
    }
  }
  filter(state, context.filtered_min, min_copy.get(), 0.0);
  min_copy.release();

  PackedPlane veil_copy(*context.veil_image, reference);
  state.sigma_spatial = kSigmaSpatial;
  state.sigma_range = kSigmaRange;
  delete[] state.range_table;
  state.range_table = nullptr;
  state.range_table = make_range_table(kRangeWidth);
  joint_filter(state, context.refined_veil, veil_copy.get(), context.filtered_min, 0.0);
  // The loan ends before the transmission is written.
  state.lent = {};

  restore_from_veil(context.refined_veil, context, input, airlight);

  // The veil copy goes first; the filter state is released last, as the
  // scope of this run ends.
  veil_copy.release();
  return airlight;
}

}  // namespace

int run_haze_removal(const Image& input, HazeRemovalContext& context) {
  int airlight = 0;
  // Every stage's parallel_for then shares one set of workers.
  with_workers(context.threads, [&] { airlight = run_stages(input, context); });
  return airlight;
}

void release_context(HazeRemovalContext& context) {
  release_image(context.min_channel_image);
  release_image(context.veil_image);
  release_image(context.output_image);
  release_plane(context.filtered_min);
  release_plane(context.refined_veil);
  release_plane(context.transmission);
}

}  // namespace dehaze::detail
