// The fast layered filters and Gaussian passes in every kernel variant the
// processor runs, against the straightforward versions, bit for bit.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "cpu/kernel_choice.h"
#include "planes/plane.h"
#include "planes/sample_block.h"
#include "smoothing/bilateral_filter.h"
#include "smoothing/bilateral_state.h"
#include "smoothing/gaussian_recursive.h"
#include "smoothing/simd_lanes.h"
#include "support/variant_check.h"

using namespace dehaze::detail;

namespace {

constexpr double kSpatial = 0.025;
constexpr double kRange = 0.06274509803921569;  // 16 / 255

// A byte plane from the production allocator (packed, with the spare
// samples that Debug and sanitizer builds guard against overruns), released
// at the end of its scope.
struct Bytes {
  int rows, cols;
  BytePlane plane;
  Bytes(int r, int c, std::uint8_t fill) : rows(r), cols(c), plane(jd_allocu(r, c)) {
    std::memset(plane[0], fill, static_cast<std::size_t>(r) * c);
  }
  ~Bytes() { release_plane(plane); }
  Bytes(const Bytes&) = delete;
  Bytes& operator=(const Bytes&) = delete;
  std::uint8_t* run() const { return plane[0]; }
  std::size_t size() const { return static_cast<std::size_t>(rows) * cols; }
};

using Painter = std::function<std::uint8_t(int y, int x, std::mt19937& random)>;

std::uint8_t uniform(std::mt19937& random, int lo, int hi) {
  return static_cast<std::uint8_t>(std::uniform_int_distribution<int>(lo, hi)(random));
}

bool on_grid(int y, int x) {
  return y % 4 == 0 && x % 4 == 0;
}

struct Picture {
  const char* name;
  Painter paint;
};

// Pictures that reach every way a sample is written: noise (every level in
// most runs of 16 bytes), a photograph-like ramp with an edge (long runs of
// one level), off-grid outliers and thin lines (positions beyond either end
// level and between -1 and 0), vertical stripes whose levels change inside
// every group of four columns, a flat picture and one flat on the reduced
// grid only.
const std::vector<Picture> kPictures = {
    {"noise", [](int, int, std::mt19937& r) { return uniform(r, 0, 255); }},
    {"edge",
     [](int y, int x, std::mt19937& r) {
       const int base = (x * 3 + y) % 120 + (x > y ? 110 : 20);
       return static_cast<std::uint8_t>(std::clamp(base + uniform(r, 0, 8) - 4, 0, 255));
     }},
    {"outliers",
     [](int y, int x, std::mt19937& r) {
       return on_grid(y, x) ? uniform(r, 100, 140) : uniform(r, 40, 210);
     }},
    {"thin lines",
     [](int y, int x, std::mt19937& r) {
       if (y % 4 == 2) return std::uint8_t{0};
       if (x % 4 == 1) return std::uint8_t{255};
       return uniform(r, 80, 160);
     }},
    {"stripes",
     [](int, int x, std::mt19937&) { return static_cast<std::uint8_t>((x * 37) % 256); }},
    {"flat", [](int, int, std::mt19937&) { return std::uint8_t{77}; }},
    {"flat on grid",
     [](int y, int x, std::mt19937& r) {
       return on_grid(y, x) ? std::uint8_t{90} : uniform(r, 0, 255);
     }},
};

void paint(const Bytes& b, const Painter& painter, std::mt19937& random) {
  for (int y = 0; y < b.rows; ++y) {
    for (int x = 0; x < b.cols; ++x) b.plane[y][x] = painter(y, x, random);
  }
}

struct Size {
  int rows, cols;
};

// 1 x 1, lines, under 4, 4..8, widths around the 16-byte runs and the
// groups of four (15, 16, 17, 19, 33, 47), odd and prime sizes, and a few
// larger ones.
const std::vector<Size> kSizes = {{1, 1},     {1, 23},    {23, 1},   {3, 3},   {3, 40},  {40, 3},
                                  {4, 4},     {4, 7},     {5, 8},    {7, 6},   {8, 8},   {13, 18},
                                  {15, 16},   {16, 17},   {19, 15},  {33, 47}, {61, 67}, {97, 131},
                                  {128, 129}, {211, 301}, {300, 400}};

std::string describe(const char* picture, Size s) {
  std::ostringstream out;
  out << picture << ", " << s.rows << " x " << s.cols;
  return out.str();
}

// Runs `run` on a fresh state into an output pre-filled with `sentinel`,
// and returns the output with the state's level count and levels. With
// `lend`, the state is lent as much memory as the pipeline lends it (the
// transmission plane, one double per sample), filled with garbage: enough
// for the AVX-512 guided filter to keep all its levels.
struct Outcome {
  std::vector<std::uint8_t> samples;
  int level_count;
  std::vector<double> level_values;
};

Outcome run_filter(Size s, std::uint8_t sentinel, const KernelChoice& kernels,
                   const std::function<void(ConstantTimeBilateralFilter&, BytePlane)>& run,
                   bool lend = false) {
  ConstantTimeBilateralFilter state;
  BilateralRelease guard(state);
  init(state, s.rows, s.cols, kSpatial, kRange);
  state.kernels = kernels;
  const std::size_t loan = static_cast<std::size_t>(s.rows) * s.cols;
  const SampleBlockOwner<double> lent =
      lend ? allocate_samples<double>(loan) : SampleBlockOwner<double>();
  if (lent) {
    std::fill(lent.get(), lent.get() + loan, -7.5);
    state.lent = {lent.get(), loan * sizeof(double)};
  }
  Bytes out(s.rows, s.cols, sentinel);
  run(state, out.plane);
  Outcome o{std::vector<std::uint8_t>(out.run(), out.run() + out.size()), state.level_count, {}};
  // Images under 4 samples high or wide have no reduced grid and fill no
  // levels.
  if (state.small_rows > 0 && state.small_cols > 0) {
    o.level_values.assign(state.level_values, state.level_values + state.level_count);
  }
  return o;
}

// Empty when both runs wrote the same samples and levels; otherwise the
// first difference.
std::string outcome_difference(const Outcome& expected, const Outcome& actual) {
  const std::string samples = first_difference(expected.samples, actual.samples);
  if (!samples.empty()) return "samples: " + samples;
  if (expected.level_count != actual.level_count) {
    return std::to_string(actual.level_count) + " levels, expected " +
           std::to_string(expected.level_count);
  }
  const std::string levels = first_difference(expected.level_values, actual.level_values);
  return levels.empty() ? levels : "level values: " + levels;
}

// The self-guided and the joint filter of one input, and the joint filter
// again with lent memory.
struct Outcomes {
  Outcome self, joint, joint_lent;
};

TEST(LayeredFilterFast, EveryVariantMatchesTheStraightforwardFilters) {
  std::mt19937 random(20240611);
  for (const Picture& picture : kPictures) {
    for (const Size s : kSizes) {
      SCOPED_TRACE(describe(picture.name, s));
      Bytes input(s.rows, s.cols, 0);
      Bytes texture(s.rows, s.cols, 0);
      paint(input, picture.paint, random);
      paint(texture, kPictures[0].paint, random);
      const auto run = [&](std::uint8_t sentinel, const KernelChoice& kernels) {
        const auto self = [&](auto& state, BytePlane out) { filter(state, out, input.plane, 0.0); };
        const auto joint = [&](auto& state, BytePlane out) {
          joint_filter(state, out, texture.plane, input.plane, 0.0);
        };
        return Outcomes{run_filter(s, sentinel, kernels, self),
                        run_filter(s, sentinel, kernels, joint),
                        run_filter(s, sentinel, kernels, joint, true)};
      };
      check_variants([&] { return run(0xA5, reference_kernels()); },
                     [&](const KernelChoice& kernels) { return run(0x5A, kernels); },
                     [](const Outcomes& expected, const Outcomes& actual) {
                       for (const auto& [form, e, a] :
                            {std::tuple{"filter", &expected.self, &actual.self},
                             std::tuple{"joint_filter", &expected.joint, &actual.joint},
                             std::tuple{"joint_filter with a loan", &expected.joint_lent,
                                        &actual.joint_lent}}) {
                         const std::string where = outcome_difference(*e, *a);
                         if (!where.empty()) return std::string(form) + ", " + where;
                       }
                       return std::string();
                     });
    }
  }
}

// A range override refills the table first; the walk must then see the
// same levels and weights as the straightforward filter.
TEST(LayeredFilterFast, RangeOverrideMatches) {
  std::mt19937 random(7);
  const Size s{61, 67};
  Bytes input(s.rows, s.cols, 0);
  paint(input, kPictures[1].paint, random);
  for (const double override_width : {0.2, 0.01}) {
    SCOPED_TRACE("override " + std::to_string(override_width));
    const auto run = [&](const KernelChoice& kernels) {
      return run_filter(s, 0, kernels, [&](auto& state, BytePlane out) {
        filter(state, out, input.plane, override_width);
      });
    };
    check_variants([&] { return run(reference_kernels()); }, run, outcome_difference);
  }
}

// Filters a copy of `original` over itself (as the guide of the joint form,
// `texture` then being the texture) and returns its samples.
std::vector<std::uint8_t> filter_in_place(const Bytes& original, const Bytes& texture, bool joint,
                                          const KernelChoice& kernels) {
  Bytes plane(original.rows, original.cols, 0);
  std::memcpy(plane.run(), original.run(), original.size());
  ConstantTimeBilateralFilter state;
  BilateralRelease guard(state);
  init(state, plane.rows, plane.cols, kSpatial, kRange);
  state.kernels = kernels;
  if (joint) {
    joint_filter(state, plane.plane, texture.plane, plane.plane, 0.0);
  } else {
    filter(state, plane.plane, plane.plane, 0.0);
  }
  return std::vector<std::uint8_t>(plane.run(), plane.run() + plane.size());
}

// Writing over the guide changes the guide between levels, so a sample may
// be decided again by the byte an earlier level wrote; the fast filters
// must follow the straightforward ones there too.
TEST(LayeredFilterFast, OutputOverTheGuideMatches) {
  std::mt19937 random(11);
  for (const Size s : {Size{13, 18}, Size{97, 131}}) {
    for (const Picture& picture : {kPictures[0], kPictures[2]}) {
      Bytes texture(s.rows, s.cols, 0);
      paint(texture, kPictures[0].paint, random);
      Bytes original(s.rows, s.cols, 0);
      paint(original, picture.paint, random);
      for (const bool joint : {false, true}) {
        SCOPED_TRACE(std::string(joint ? "joint_filter" : "filter") + " in place on " +
                     describe(picture.name, s));
        const auto run = [&](const KernelChoice& kernels) {
          return filter_in_place(original, texture, joint, kernels);
        };
        check_variants([&] { return run(reference_kernels()); }, run);
      }
    }
  }
}

// A plane of doubles whose rows are spread over one block with a gap after
// each, so that row pointers, not row * cols, must be followed.
struct Doubles {
  int rows, cols, gap;
  std::vector<double> block;
  std::vector<double*> row_pointers;
  Doubles(int r, int c, int g, double fill)
      : rows(r),
        cols(c),
        gap(g),
        block(static_cast<std::size_t>(r) * (c + g) + 1, fill),
        row_pointers(static_cast<std::size_t>(r > 0 ? r : 1), block.data()) {
    for (int y = 0; y < r; ++y)
      row_pointers[y] = block.data() + static_cast<std::size_t>(y) * (c + g);
  }
  RealPlane plane() { return row_pointers.data(); }
  // The samples, row by row, without the gaps.
  std::vector<double> samples() const {
    std::vector<double> all;
    for (int y = 0; y < rows; ++y) all.insert(all.end(), row_pointers[y], row_pointers[y] + cols);
    return all;
  }
};

// A copy of `d` whose row pointers lead into its own block.
Doubles copy_of(const Doubles& d) {
  Doubles copy(d.rows, d.cols, d.gap, 0.0);
  copy.block = d.block;
  return copy;
}

TEST(GaussianFast, EveryVariantMatchesTheStraightforwardPasses) {
  std::mt19937 random(3);
  std::uniform_real_distribution<double> value(-50.0, 300.0);
  // Row counts around the groups of 2, 4 and 8 rows, column counts around
  // the blocks of 2 and 4 and the strips of 8 columns.
  const std::vector<Size> sizes = {{1, 1}, {1, 9},  {9, 1},   {2, 3},   {3, 2},     {5, 5}, {7, 9},
                                   {8, 8}, {9, 17}, {15, 31}, {17, 33}, {150, 200}, {63, 5}};
  using Pass = void (*)(RealPlane, RealPlane, int, int, RecursiveGaussianCoefficients);
  using FastPass =
      void (*)(RealPlane, RealPlane, int, int, RecursiveGaussianCoefficients, lanes::Isa);
  const struct {
    const char* name;
    Pass reference;
    FastPass fast;
  } passes[] = {{"rows pass", gaussian_recursive_rows, gaussian_recursive_rows_fast},
                {"columns pass", gaussian_recursive_columns, gaussian_recursive_columns_fast}};
  for (const Size s : sizes) {
    for (const double sigma : {0.0, 3.75, 40.0}) {
      const RecursiveGaussianCoefficients c = gaussian_coefficients(sigma);
      Doubles source(s.rows, s.cols, 3, 0.0);
      for (int y = 0; y < s.rows; ++y) {
        for (int x = 0; x < s.cols; ++x) source.plane()[y][x] = value(random);
      }
      const std::vector<double> source_before = source.block;
      for (const auto& pass : passes) {
        std::ostringstream what;
        what << pass.name << ", sigma " << sigma << ", " << s.rows << " x " << s.cols;
        SCOPED_TRACE(what.str());
        check_variants(
            [&] {
              Doubles expected(s.rows, s.cols, 3, -1.0);
              pass.reference(expected.plane(), source.plane(), s.cols, s.rows, c);
              return expected.samples();
            },
            [&](const KernelChoice& kernels) {
              Doubles actual(s.rows, s.cols, 3, -2.0);
              pass.fast(actual.plane(), source.plane(), s.cols, s.rows, c, lanes::isa_for(kernels));
              // Only the source is read; the gaps between destination rows
              // stay.
              EXPECT_EQ(source.block, source_before);
              for (int y = 0; y < s.rows; ++y) {
                for (int k = 0; k < 3; ++k) EXPECT_EQ(actual.plane()[y][s.cols + k], -2.0);
              }
              return actual.samples();
            });
      }
    }
  }
}

// Rows handed out by the fill of a fused smoothing: copied from the
// source planes, each range checked to follow the previous one.
struct PairFill {
  RealPlane source_j, source_w;
  int cols;
  int next_row = 0;
  bool in_order = true;
  static void fill(void* context, int first, int count, double* const* j_rows,
                   double* const* w_rows) {
    PairFill& f = *static_cast<PairFill*>(context);
    if (first != f.next_row || count <= 0) f.in_order = false;
    for (int y = first; y < first + count; ++y) {
      std::memcpy(j_rows[y - first], f.source_j[y], sizeof(double) * f.cols);
      std::memcpy(w_rows[y - first], f.source_w[y], sizeof(double) * f.cols);
    }
    f.next_row = first + count;
  }
};

// The fused smoothing of J and W against two straightforward Gaussian
// calls and the division, with the planes given whole and built through
// the fill, the quotient left in J or in a level stack.
TEST(GaussianFast, FusedPairMatchesTwoStraightforwardCallsAndTheQuotient) {
  std::mt19937 random(5);
  std::uniform_real_distribution<double> value(0.0, 255.0);
  std::uniform_real_distribution<double> weight(1e-3, 1.0);
  // Around the groups of 2, 4 and 8 rows and blocks of 16, the strips of 4
  // and 8 columns.
  const std::vector<Size> sizes = {{1, 1},   {1, 9},   {9, 1},   {2, 3},  {5, 5},   {8, 8},
                                   {15, 31}, {16, 17}, {17, 33}, {33, 7}, {40, 41}, {150, 200}};
  for (const Size s : sizes) {
    for (const double sigma : {0.0, 3.75, 40.0}) {
      for (const bool through_fill : {false, true}) {
        Doubles source_j(s.rows, s.cols, 2, 0.0);
        Doubles source_w(s.rows, s.cols, 2, 0.0);
        for (int y = 0; y < s.rows; ++y) {
          for (int x = 0; x < s.cols; ++x) {
            source_j.plane()[y][x] = value(random);
            source_w.plane()[y][x] = weight(random);
          }
        }
        std::ostringstream what;
        what << "sigma " << sigma << ", " << s.rows << " x " << s.cols
             << (through_fill ? ", through the fill" : "");

        Doubles expected_j = copy_of(source_j), expected_w = copy_of(source_w);
        Doubles scratch(s.rows, s.cols, 2, 0.0);
        gaussian_recursive(scratch.plane(), s.cols, s.rows, expected_j.plane(), sigma,
                           reference_kernels());
        gaussian_recursive(scratch.plane(), s.cols, s.rows, expected_w.plane(), sigma,
                           reference_kernels());
        for (int y = 0; y < s.rows; ++y) {
          for (int x = 0; x < s.cols; ++x)
            expected_j.plane()[y][x] = expected_j.plane()[y][x] / expected_w.plane()[y][x];
        }
        SCOPED_TRACE(what.str());
        for_each_fast_variant([&](const KernelChoice& kernels) {
          // Built through the fill, the planes start as sentinels.
          Doubles j = through_fill ? Doubles(s.rows, s.cols, 2, -7.0) : copy_of(source_j);
          Doubles w = through_fill ? Doubles(s.rows, s.cols, 2, -7.0) : copy_of(source_w);
          Doubles scratch_j(s.rows, s.cols, 2, 0.0), scratch_w(s.rows, s.cols, 2, 0.0);
          PairFill fill{source_j.plane(), source_w.plane(), s.cols};
          // Built through the fill, W need not exist at all.
          gaussian_recursive_normalised_pair_fast(
              j.plane(), through_fill ? nullptr : w.plane(), scratch_j.plane(), scratch_w.plane(),
              s.cols, s.rows, gaussian_coefficients(sigma), through_fill ? PairFill::fill : nullptr,
              &fill, lanes::isa_for(kernels));
          if (through_fill) {
            EXPECT_TRUE(fill.in_order);
            EXPECT_EQ(fill.next_row, s.rows);
          }
          for (int y = 0; y < s.rows; ++y) {
            EXPECT_EQ(std::memcmp(expected_j.plane()[y], j.plane()[y], sizeof(double) * s.cols), 0)
                << "row " << y;
            for (int k = 0; k < 2; ++k)
              EXPECT_EQ(j.plane()[y][s.cols + k], through_fill ? -7.0 : 0.0);
          }

          // The same pass leaving its quotient as level 1 of a stack of
          // three levels in blocks of eight: each sample at its place, every
          // other place untouched.
          const int blocks = (s.cols + 7) / 8;
          const std::ptrdiff_t row_stride = static_cast<std::ptrdiff_t>(blocks) * 3 * 8;
          std::vector<double> stack(static_cast<std::size_t>(s.rows * row_stride), -5.0);
          std::vector<double> expected_stack = stack;
          for (int y = 0; y < s.rows; ++y) {
            for (int x = 0; x < s.cols; ++x)
              expected_stack[y * row_stride + (x / 8) * 24 + 8 + x % 8] = expected_j.plane()[y][x];
          }
          // W is only read.
          if (!through_fill) {
            EXPECT_EQ(w.block, source_w.block);
          }

          Doubles j2 = through_fill ? Doubles(s.rows, s.cols, 2, -7.0) : copy_of(source_j);
          Doubles w2 = through_fill ? Doubles(s.rows, s.cols, 2, -7.0) : copy_of(source_w);
          const std::vector<double> j2_before = j2.block;
          const std::vector<double> w2_before = w2.block;
          PairFill fill2{source_j.plane(), source_w.plane(), s.cols};
          const PairQuotient quotient{stack.data() + 8, row_stride, 24};
          gaussian_recursive_normalised_pair_fast(
              j2.plane(), w2.plane(), scratch_j.plane(), scratch_w.plane(), s.cols, s.rows,
              gaussian_coefficients(sigma), through_fill ? PairFill::fill : nullptr, &fill2,
              lanes::isa_for(kernels), &quotient);
          EXPECT_EQ(std::memcmp(stack.data(), expected_stack.data(), sizeof(double) * stack.size()),
                    0)
              << "into a level stack";
          EXPECT_EQ(j2.block, j2_before) << "J beside a level stack";
          EXPECT_EQ(w2.block, w2_before) << "W beside a level stack";
        });
      }
    }
  }
}

}  // namespace
