#include "cpu/kernel_choice.h"

// Built for x86-64 only; other processors run the straightforward versions.
#if DEHAZE_FAST_KERNELS

#include <emmintrin.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "parallel/parallel_for.h"
#include "restore/restore.h"

namespace dehaze::detail {

namespace {

// Rows a piece of the restoration takes at least, when several threads
// share it.
constexpr int kRowGrain = 32;

// The transmission of one veil byte, the expression of the straightforward
// loop.
double transmission_of(int veil, double a) {
  const double t = 1.0 - ((static_cast<double>(veil) * 0.95) / a);
  return t > 0.1 ? t : 0.1;
}

// The restored byte of one sample, the expression of the straightforward
// loop.
std::uint8_t radiance_of(int input, int airlight, double a, double t) {
  const double d = static_cast<double>(input - airlight);
  double v = (d / t) + a;
  if (v > 255.0) {
    v = 255.0;
  } else if (v < 0.0) {
    v = 0.0;
  }
  return static_cast<std::uint8_t>(static_cast<int>(v));
}

// Restored bytes for every input byte, one 256-entry row per veil byte,
// each row built on first use from that veil byte's exact transmission.
class RadianceRows {
 public:
  explicit RadianceRows(int airlight) : airlight_(airlight), a_(static_cast<double>(airlight)) {
    for (int v = 0; v < 256; ++v) transmission_[v] = transmission_of(v, a_);
    // The first veil byte held at the floor; 255 when none is, which no
    // transmission of 0.1 then matches.
    floor_veil_ = 255;
    for (int v = 0; v < 256; ++v) {
      if (transmission_[v] == 0.1) {
        floor_veil_ = v;
        break;
      }
    }
    veil_per_opacity_ = a_ / 0.95;
  }

  // The transmission of a veil byte.
  double transmission(int veil) const { return transmission_[veil]; }
  const double* transmission_at(int veil) const { return &transmission_[veil]; }

  // The row of a veil byte, built on first use.
  const std::uint8_t* row(int veil) {
    if (!built_[veil]) {
      std::uint8_t* row = rows_[veil];
      const double t = transmission_[veil];
      for (int input = 0; input < 256; ++input) row[input] = radiance_of(input, airlight_, a_, t);
      built_[veil] = true;
    }
    return rows_[veil];
  }

  // The row for transmission t when t is the transmission of some veil
  // byte, else null. The veil byte is recovered by inverting the linear map
  // (one multiplication) and then confirmed by exact comparison, so a wrong
  // guess only costs the division path, never a wrong result.
  const std::uint8_t* find(double t) {
    double guess = (1.0 - t) * veil_per_opacity_ + 0.5;
    // Written so that a guess that is not a number becomes 0.
    guess = guess > 0.0 ? guess : 0.0;
    guess = guess < 255.0 ? guess : 255.0;
    // Every veil byte at or above floor_veil_ has the same transmission
    // 0.1 (and so the same row); the rounded guess may land just below it.
    const int veil = t == 0.1 ? floor_veil_ : static_cast<int>(guess);
    // transmission_ holds only values >= 0.1, so equality means the same
    // bits: -0.0 or a NaN never matches.
    if (transmission_[veil] != t) return nullptr;
    return row(veil);
  }

 private:
  int airlight_;
  double a_;
  double veil_per_opacity_;
  int floor_veil_;
  double transmission_[256];
  bool built_[256] = {};
  std::uint8_t rows_[256][256];
};

// Restores one row of `width` pixels of `channels` samples; kChannels > 0
// fixes the channel count at compile time, 0 leaves it to `channels`. The
// rows come in unaliased, as in restore_veil_row below.
template <int kChannels>
void restore_row(RadianceRows& rows, const double* __restrict t_row,
                 const std::uint8_t* __restrict in, std::uint8_t* __restrict out, int width,
                 int channels, int airlight, double a) {
  if (kChannels > 0) channels = kChannels;
  for (int x = 0; x < width; ++x) {
    const double t = t_row[x];
    const std::uint8_t* row = rows.find(t);
    const std::uint8_t* pixel_in = in + x * channels;
    std::uint8_t* pixel_out = out + x * channels;
    if (row != nullptr) {
      for (int c = 0; c < channels; ++c) pixel_out[c] = row[pixel_in[c]];
    } else {
      for (int c = 0; c < channels; ++c) pixel_out[c] = radiance_of(pixel_in[c], airlight, a, t);
    }
  }
}

// The `channels` restored samples of one pixel from its veil byte's row.
[[gnu::always_inline]] inline void restore_pixel(const std::uint8_t* __restrict row,
                                                 const std::uint8_t* __restrict in,
                                                 std::uint8_t* __restrict out, int channels) {
  for (int c = 0; c < channels; ++c) out[c] = row[in[c]];
}

// One row of restore_from_veil_fast: every pixel's transmission and its
// restored samples from its veil byte's row. The pointers come in unaliased
// so that the loop keeps its tables and bounds in registers instead of
// reloading them after every byte store, which may alias anything. Pixels
// go in pairs so that their two transmissions take one 16-byte store: the
// loop is bound by its stores. kChannels > 0 fixes the channel count at
// compile time. kTransmission false leaves the transmission row alone (it
// may be null).
template <int kChannels, bool kTransmission>
void restore_veil_row(RadianceRows& rows, const std::uint8_t* __restrict veil_row,
                      double* __restrict transmission_row, const std::uint8_t* __restrict in,
                      std::uint8_t* __restrict out, int width, int channels) {
  if (kChannels > 0) channels = kChannels;
  int x = 0;
  for (; x + 2 <= width; x += 2) {
    const int first = veil_row[x];
    const int second = veil_row[x + 1];
    if constexpr (kTransmission) {
      _mm_storeu_pd(transmission_row + x, _mm_loadh_pd(_mm_load_sd(rows.transmission_at(first)),
                                                       rows.transmission_at(second)));
    }
    restore_pixel(rows.row(first), in + x * channels, out + x * channels, channels);
    restore_pixel(rows.row(second), in + (x + 1) * channels, out + (x + 1) * channels, channels);
  }
  if (x < width) {
    const int veil = veil_row[x];
    if constexpr (kTransmission) transmission_row[x] = rows.transmission(veil);
    restore_pixel(rows.row(veil), in + x * channels, out + x * channels, channels);
  }
}

// One row of restore_from_veil_fast with the kernel for its channel count
// and for whether the transmission is kept.
void restore_row_of(RadianceRows& rows, const std::uint8_t* veil_row, double* transmission_row,
                    const std::uint8_t* in, std::uint8_t* out, int width, int channels) {
  if (transmission_row != nullptr) {
    if (channels == 3) {
      restore_veil_row<3, true>(rows, veil_row, transmission_row, in, out, width, 3);
    } else {
      restore_veil_row<0, true>(rows, veil_row, transmission_row, in, out, width, channels);
    }
  } else if (channels == 3) {
    restore_veil_row<3, false>(rows, veil_row, nullptr, in, out, width, 3);
  } else {
    restore_veil_row<0, false>(rows, veil_row, nullptr, in, out, width, channels);
  }
}

}  // namespace

// One division per veil byte instead of one per sample; the plane still gets
// the exact doubles, which later readers need.
void transmission_from_veil_fast(BytePlane refined_veil, HazeRemovalContext& context,
                                 int airlight) {
  const double a = static_cast<double>(airlight);
  double table[256];
  for (int v = 0; v < 256; ++v) table[v] = transmission_of(v, a);
  for (int i = 0; i < context.height; ++i) {
    const std::uint8_t* veil_row = refined_veil[i];
    double* transmission_row = context.transmission[i];
    int j = 0;
    // Two looked-up doubles per 16-byte store: the loop is bound by its
    // stores.
    for (; j + 2 <= context.width; j += 2) {
      const __m128d pair = _mm_loadh_pd(_mm_load_sd(&table[veil_row[j]]), &table[veil_row[j + 1]]);
      _mm_storeu_pd(transmission_row + j, pair);
    }
    if (j < context.width) transmission_row[j] = table[veil_row[j]];
  }
}

// Each output byte depends only on its input byte and its pixel's
// transmission, so for a transmission that some veil byte gives, a table row
// replaces the per-sample divisions. Any other transmission value (the plane
// is not required to come from transmission_from_veil) takes the division.
// Three divisions per pixel give way to one multiplication and a check,
// about a third of the time while the transmission plane is in the cache;
// beyond it, streaming the plane from memory bounds the loop.
void recover_radiance_fast(RealPlane transmission, HazeRemovalContext& context, const Image& input,
                           int airlight) {
  const Image& output = restored_image(context);
  const double a = static_cast<double>(airlight);
  // Rows are independent; each piece builds the table rows it needs.
  parallel_for(0, input.height, kRowGrain, context.threads, [&](int first, int last) {
    RadianceRows rows(airlight);
    for (int y = first; y < last; ++y) {
      if (input.nChannels == 3) {
        restore_row<3>(rows, transmission[y], image_row(input, y), image_row(output, y),
                       input.width, 3, airlight, a);
      } else {
        restore_row<0>(rows, transmission[y], image_row(input, y), image_row(output, y),
                       input.width, input.nChannels, airlight, a);
      }
    }
  });
}

// The transmission of a pixel is that of its veil byte, so the recovery can
// take the veil byte's row directly: no transmission is read back and none
// has to be matched to a row. The plane, when the context keeps one, still
// gets every transmission. This takes about half the time of the two
// passes. An output that is the input itself is restored a row at a time
// into a line of its own and copied back, so that the row kernels always
// see apart rows.
void restore_from_veil_fast(BytePlane refined_veil, HazeRemovalContext& context, const Image& input,
                            int airlight) {
  const Image& output = restored_image(context);
  const int channels = input.nChannels;
  const int width = context.width;
  const std::size_t row_bytes =
      static_cast<std::size_t>(width) * static_cast<std::size_t>(channels);
  parallel_for(0, context.height, kRowGrain, context.threads, [&](int first, int last) {
    RadianceRows rows(airlight);
    std::vector<std::uint8_t> line;
    for (int y = first; y < last; ++y) {
      double* transmission_row =
          context.transmission != nullptr ? context.transmission[y] : nullptr;
      const std::uint8_t* in = image_row(input, y);
      std::uint8_t* out = image_row(output, y);
      if (out == in) {
        line.resize(row_bytes);
        restore_row_of(rows, refined_veil[y], transmission_row, in, line.data(), width, channels);
        std::memcpy(out, line.data(), row_bytes);
      } else {
        restore_row_of(rows, refined_veil[y], transmission_row, in, out, width, channels);
      }
    }
  });
}

}  // namespace dehaze::detail

#endif  // DEHAZE_FAST_KERNELS
