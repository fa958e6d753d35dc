#include <cstdint>
#include <cstring>

#include "restore/restore.h"

namespace {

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

// Restored bytes for every input byte, one 256-entry row per distinct
// transmission, keyed by the transmission's bit pattern (so -0.0 and +0.0,
// or two NaNs, never share a row). The pipeline's transmission takes at
// most 256 values, one per veil byte, so every one of its samples finds a
// row; an arbitrary plane may run out of rows, and those samples take the
// division instead.
class RadianceRows {
 public:
  explicit RadianceRows(int airlight) : airlight_(airlight), a_(static_cast<double>(airlight)) {
    std::memset(slot_row_, 0xff, sizeof slot_row_);
  }

  // The row for transmission t, built on first use; null when every row is
  // taken by other transmissions.
  const std::uint8_t* find(double t) {
    std::uint64_t key;
    std::memcpy(&key, &t, sizeof key);
    // Fibonacci hashing of the bit pattern; probing is linear and the table
    // is at most a quarter full, so a lookup touches one or two slots.
    std::uint32_t slot = static_cast<std::uint32_t>((key * 0x9E3779B97F4A7C15ull) >> 54);
    while (slot_row_[slot] != kEmpty) {
      if (slot_key_[slot] == key) return rows_[slot_row_[slot]];
      slot = (slot + 1) & (kSlots - 1);
    }
    if (row_count_ == kRows) return nullptr;
    std::uint8_t* row = rows_[row_count_];
    for (int input = 0; input < 256; ++input) row[input] = radiance_of(input, airlight_, a_, t);
    slot_key_[slot] = key;
    slot_row_[slot] = static_cast<std::uint16_t>(row_count_++);
    return row;
  }

 private:
  static constexpr int kRows = 256;
  static constexpr std::uint32_t kSlots = 1024;  // 2^10, matching the hash shift 64 - 10
  static constexpr std::uint16_t kEmpty = 0xffff;

  int airlight_;
  double a_;
  int row_count_ = 0;
  std::uint64_t slot_key_[kSlots];
  std::uint16_t slot_row_[kSlots];
  std::uint8_t rows_[kRows][256];
};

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
    for (int j = 0; j < context.width; ++j) transmission_row[j] = table[veil_row[j]];
  }
}

// Each output byte depends only on its input byte and its pixel's
// transmission, so a table row per distinct transmission replaces the
// per-sample divisions. Neighbouring pixels mostly share a transmission, so
// the last row found is tried first.
void recover_radiance_fast(RealPlane transmission, HazeRemovalContext& context, const Image& input,
                           int airlight) {
  const Image& output = *context.output_image;
  const double a = static_cast<double>(airlight);
  const int channels = input.nChannels;
  RadianceRows rows(airlight);
  bool have_last = false;
  std::uint64_t last_key = 0;
  const std::uint8_t* last_row = nullptr;
  for (int y = 0; y < input.height; ++y) {
    const std::uint8_t* in = image_row(input, y);
    std::uint8_t* out = image_row(output, y);
    const double* t_row = transmission[y];
    for (int x = 0; x < input.width; ++x) {
      const double t = t_row[x];
      std::uint64_t key;
      std::memcpy(&key, &t, sizeof key);
      if (!have_last || key != last_key) {
        last_row = rows.find(t);
        last_key = key;
        have_last = true;
      }
      const std::uint8_t* pixel_in = in + x * channels;
      std::uint8_t* pixel_out = out + x * channels;
      if (last_row == nullptr) {
        for (int c = 0; c < channels; ++c) pixel_out[c] = radiance_of(pixel_in[c], airlight, a, t);
      } else if (channels == 3) {
        pixel_out[0] = last_row[pixel_in[0]];
        pixel_out[1] = last_row[pixel_in[1]];
        pixel_out[2] = last_row[pixel_in[2]];
      } else {
        for (int c = 0; c < channels; ++c) pixel_out[c] = last_row[pixel_in[c]];
      }
    }
  }
}
