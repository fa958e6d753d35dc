#include "restore/restore.h"

#include "cpu/kernel_choice.h"
#include "parallel/parallel_for.h"

namespace dehaze::detail {

namespace {

// Rows a piece takes at least, when several threads share a stage.
constexpr int kRowGrain = 32;

}  // namespace

void transmission_from_veil_reference(BytePlane refined_veil, HazeRemovalContext& context,
                                      int airlight) {
  const double a = static_cast<double>(airlight);
  parallel_for(0, context.height, kRowGrain, context.threads, [&](int first, int last) {
    for (int i = first; i < last; ++i) {
      const std::uint8_t* veil_row = refined_veil[i];
      double* transmission_row = context.transmission[i];
      for (int j = 0; j < context.width; ++j) {
        const double t = 1.0 - ((static_cast<double>(veil_row[j]) * 0.95) / a);
        // Written as "t > 0.1" so that a quotient that is not a number (veil
        // 0 over airlight 0) also ends at the floor.
        transmission_row[j] = t > 0.1 ? t : 0.1;
      }
    }
  });
}

void recover_radiance_reference(RealPlane transmission, HazeRemovalContext& context,
                                const Image& input, int airlight) {
  const Image& output = restored_image(context);
  const double a = static_cast<double>(airlight);
  const int channels = input.nChannels;
  // Each sample is read before it is written, so rows are independent even
  // when the output is the input.
  parallel_for(0, input.height, kRowGrain, context.threads, [&](int first, int last) {
    for (int y = first; y < last; ++y) {
      const std::uint8_t* in = image_row(input, y);
      std::uint8_t* out = image_row(output, y);
      const double* t_row = transmission[y];
      for (int x = 0; x < input.width; ++x) {
        const double t = t_row[x];
        for (int c = 0; c < channels; ++c) {
          const int i = x * channels + c;
          const double d = static_cast<double>(static_cast<int>(in[i]) - airlight);
          double v = (d / t) + a;
          if (v > 255.0) {
            v = 255.0;
          } else if (v < 0.0) {
            v = 0.0;
          }
          out[i] = static_cast<std::uint8_t>(static_cast<int>(v));
        }
      }
    }
  });
}

void transmission_from_veil(BytePlane refined_veil, HazeRemovalContext& context, int airlight) {
  if (!DEHAZE_FAST_KERNELS || context.kernels.reference) {
    transmission_from_veil_reference(refined_veil, context, airlight);
  } else {
    transmission_from_veil_fast(refined_veil, context, airlight);
  }
}

void recover_radiance(RealPlane transmission, HazeRemovalContext& context, const Image& input,
                      int airlight) {
  if (!DEHAZE_FAST_KERNELS || context.kernels.reference) {
    recover_radiance_reference(transmission, context, input, airlight);
  } else {
    recover_radiance_fast(transmission, context, input, airlight);
  }
}

void restore_from_veil(BytePlane refined_veil, HazeRemovalContext& context, const Image& input,
                       int airlight) {
  if (!DEHAZE_FAST_KERNELS || context.kernels.reference) {
    transmission_from_veil_reference(refined_veil, context, airlight);
    recover_radiance_reference(context.transmission, context, input, airlight);
  } else {
    restore_from_veil_fast(refined_veil, context, input, airlight);
  }
}

}  // namespace dehaze::detail
