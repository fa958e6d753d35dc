#include "smoothing/gaussian_recursive.h"

// Placeholders until the vectorised passes land.
void gaussian_recursive_rows_fast(RealPlane destination, RealPlane source, int cols, int rows,
                                  RecursiveGaussianCoefficients coefficients) {
  gaussian_recursive_rows(destination, source, cols, rows, coefficients);
}

void gaussian_recursive_columns_fast(RealPlane destination, RealPlane source, int cols, int rows,
                                     RecursiveGaussianCoefficients coefficients) {
  gaussian_recursive_columns(destination, source, cols, rows, coefficients);
}
