#include "smoothing/gaussian_recursive.h"

#include <cmath>
#include <vector>

#include "cpu/kernel_choice.h"
#include "parallel/parallel_for.h"

namespace dehaze::detail {

namespace {

// 1.695 and 0.1 as single-precision values, widened to double.
constexpr double kAlphaNumerator = 1.6950000524520874;
constexpr double kSigmaFloor = 0.10000000149011612;

}  // namespace

RecursiveGaussianCoefficients gaussian_coefficients(double sigma) {
  // The floor keeps the division finite for a sigma of 0 and caps alpha at about 16.95.
  const double s = sigma < kSigmaFloor ? kSigmaFloor : sigma;
  const double alpha = kAlphaNumerator / s;
  const double e1 = std::exp(-alpha);
  const double e2 = std::exp(-2 * alpha);
  // Normalises the gain: (a0 + a1 + a2 + a3) / (1 + b1 + b2) comes to 1, so a constant plane keeps
  // its value.
  const double k = ((1 - e1) * (1 - e1)) / (((alpha + alpha) * e1 + 1) - e2);
  RecursiveGaussianCoefficients c;
  c.a0 = k;
  c.a1 = ((alpha - 1) * k) * e1;
  c.a2 = ((alpha + 1) * k) * e1;
  c.a3 = -(k * e2);
  c.b1 = -2 * e1;
  c.b2 = e2;
  // Each sweep's steady output for a constant input of 1; the two gains add up to 1.
  c.causal_edge_gain = (c.a0 + c.a1) / ((1 + c.b1) + c.b2);
  c.anticausal_edge_gain = (c.a2 + c.a3) / ((1 + c.b1) + c.b2);
  return c;
}

void gaussian_recursive_rows(RealPlane destination, RealPlane source, int cols, int rows,
                             RecursiveGaussianCoefficients c) {
  if (rows <= 0 || cols <= 0) return;
  for (int r = 0; r < rows; ++r) {
    const double* x = source[r];
    double* d = destination[r];
    double xp = x[0];
    // Starts as if the first sample had continued forever before the row, so the edge does not
    // darken.
    double y1 = c.causal_edge_gain * x[0];
    double y2 = y1;
    for (int j = 0; j < cols; ++j) {
      const double y = ((c.a0 * x[j] + c.a1 * xp) - c.b1 * y1) - c.b2 * y2;
      d[j] = y;
      y2 = y1;
      y1 = y;
      xp = x[j];
    }
  }
  for (int r = 0; r < rows; ++r) {
    const double* x = source[r];
    double* d = destination[r];
    double xn = x[cols - 1];
    double xa = xn;
    double z1 = c.anticausal_edge_gain * x[cols - 1];
    double z2 = z1;
    for (int j = cols - 1; j >= 0; --j) {
      // Uses the inputs at j + 1 and j + 2, not j, so the centre sample counts only once, through
      // a0.
      const double z = ((c.a2 * xn + c.a3 * xa) - c.b1 * z1) - c.b2 * z2;
      d[j] = d[j] + z;
      xa = xn;
      xn = x[j];
      z2 = z1;
      z1 = z;
    }
  }
}

void gaussian_recursive_columns(RealPlane destination, RealPlane source, int cols, int rows,
                                RecursiveGaussianCoefficients c) {
  if (rows <= 0 || cols <= 0) return;
  for (int col = 0; col < cols; ++col) {
    double xp = source[0][col];
    double y1 = c.causal_edge_gain * source[0][col];
    double y2 = y1;
    for (int j = 0; j < rows; ++j) {
      const double xj = source[j][col];
      const double y = ((c.a0 * xj + c.a1 * xp) - c.b1 * y1) - c.b2 * y2;
      destination[j][col] = y;
      y2 = y1;
      y1 = y;
      xp = xj;
    }
  }
  // Reads source again after destination was written, so the two must not share memory.
  for (int col = 0; col < cols; ++col) {
    double xn = source[rows - 1][col];
    double xa = xn;
    double z1 = c.anticausal_edge_gain * source[rows - 1][col];
    double z2 = z1;
    for (int j = rows - 1; j >= 0; --j) {
      const double z = ((c.a2 * xn + c.a3 * xa) - c.b1 * z1) - c.b2 * z2;
      destination[j][col] = destination[j][col] + z;
      xa = xn;
      xn = source[j][col];
      z2 = z1;
      z1 = z;
    }
  }
}

namespace {

// Columns first .. last - 1 of a plane, as a plane of their own.
std::vector<double*> columns_of(RealPlane plane, int rows, int first) {
  std::vector<double*> view(static_cast<std::size_t>(rows));
  for (int y = 0; y < rows; ++y) view[y] = plane[y] + first;
  return view;
}

}  // namespace

void gaussian_recursive(RealPlane scratch, int cols, int rows, RealPlane plane, double sigma,
                        const KernelChoice& kernels, int threads) {
  if (rows <= 0 || cols <= 0) return;
  const RecursiveGaussianCoefficients c = gaussian_coefficients(sigma);
  if (!DEHAZE_FAST_KERNELS || kernels.reference) {
    // Every line is its own recurrence: rows, then columns, in pieces.
    parallel_for(0, rows, 8, threads, [&](int first, int last) {
      gaussian_recursive_rows(scratch + first, plane + first, cols, last - first, c);
    });
    parallel_for(0, cols, 8, threads, [&](int first, int last) {
      if (first == 0 && last == cols) {
        gaussian_recursive_columns(plane, scratch, cols, rows, c);
        return;
      }
      std::vector<double*> destination = columns_of(plane, rows, first);
      std::vector<double*> source = columns_of(scratch, rows, first);
      gaussian_recursive_columns(destination.data(), source.data(), last - first, rows, c);
    });
  } else {
    const lanes::Isa isa = lanes::isa_for(kernels);
    gaussian_recursive_rows_fast(scratch, plane, cols, rows, c, isa);
    gaussian_recursive_columns_fast(plane, scratch, cols, rows, c, isa);
  }
}

}  // namespace dehaze::detail
