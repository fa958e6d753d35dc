// make_sample OUTPUT: renders a synthetic hazy landscape (sky, mountain
// ranges, a hillside town, a meadow and trees) and writes it as an 8-bit
// colour image. The scene is drawn with its depth and hazed with
// I = J * t + A * (1 - t), t = exp(-beta * depth). Everything is computed
// from fixed formulas and a hashed lattice noise: the output is the same on
// every run.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <vector>

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr int kHorizon = 300;   // row where the plain meets the far ranges
constexpr double kBeta = 0.28;  // haze density per unit of depth
constexpr double kSkyDepth = 12.0;

struct Colour {
  double r, g, b;
};

Colour mix(Colour a, Colour b, double s) {
  return {a.r + (b.r - a.r) * s, a.g + (b.g - a.g) * s, a.b + (b.b - a.b) * s};
}

Colour scale(Colour c, double s) {
  return {c.r * s, c.g * s, c.b * s};
}

// A value in [0, 1) for an integer lattice point, from an integer hash.
double lattice(int x, int y, std::uint32_t seed) {
  std::uint32_t h = static_cast<std::uint32_t>(x) * 0x8da6b343u ^
                    static_cast<std::uint32_t>(y) * 0xd8163841u ^ seed * 0xcb1ab31fu;
  h ^= h >> 13;
  h *= 0x5bd1e995u;
  h ^= h >> 15;
  return static_cast<double>(h & 0xffffffu) / 16777216.0;
}

// Smoothly interpolated lattice noise in [0, 1).
double noise(double x, double y, std::uint32_t seed) {
  const int x0 = static_cast<int>(std::floor(x));
  const int y0 = static_cast<int>(std::floor(y));
  const double fx = x - x0, fy = y - y0;
  const double sx = fx * fx * (3 - 2 * fx), sy = fy * fy * (3 - 2 * fy);
  const double top =
      lattice(x0, y0, seed) + (lattice(x0 + 1, y0, seed) - lattice(x0, y0, seed)) * sx;
  const double bottom =
      lattice(x0, y0 + 1, seed) + (lattice(x0 + 1, y0 + 1, seed) - lattice(x0, y0 + 1, seed)) * sx;
  return top + (bottom - top) * sy;
}

// Fractal sum of `octaves` noise layers, in [0, 1).
double fractal(double x, double y, int octaves, std::uint32_t seed) {
  double sum = 0, amplitude = 0.5, total = 0;
  for (int i = 0; i < octaves; ++i) {
    sum += amplitude * noise(x, y, seed + i);
    total += amplitude;
    x *= 2.03;
    y *= 2.03;
    amplitude *= 0.5;
  }
  return sum / total;
}

// The clear scene: colour and depth per pixel, drawn back to front.
struct Scene {
  std::vector<Colour> colour = std::vector<Colour>(kWidth * kHeight);
  std::vector<double> depth = std::vector<double>(kWidth * kHeight, kSkyDepth);

  void put(int x, int y, Colour c, double d) {
    if (x < 0 || x >= kWidth || y < 0 || y >= kHeight) return;
    colour[y * kWidth + x] = c;
    depth[y * kWidth + x] = d;
  }
};

void draw_sky(Scene& scene) {
  const Colour zenith{62, 112, 190}, horizon{176, 198, 222};
  for (int y = 0; y < kHeight; ++y) {
    const double s = std::pow(std::min(1.0, static_cast<double>(y) / kHorizon), 0.8);
    for (int x = 0; x < kWidth; ++x) {
      // Faint cloud streaks, stretched along the rows.
      const double cloud = std::max(0.0, fractal(x / 160.0, y / 30.0, 4, 11) - 0.55) * 1.6;
      scene.put(x, y, mix(mix(zenith, horizon, s), Colour{236, 238, 242}, cloud), kSkyDepth);
    }
  }
}

// A mountain range: everything below its ridge line (down to the plain) at
// `depth`, shaded by a noise texture and darker on slopes facing away.
void draw_range(Scene& scene, double base, double height, double roughness, double depth,
                Colour rock, Colour snow, double snow_line, std::uint32_t seed) {
  for (int x = 0; x < kWidth; ++x) {
    const double ridge = base - height * fractal(x / roughness, 0.5, 5, seed);
    // Slopes that rise to the right face the light; measured over a few
    // columns so that the shading follows the large forms only.
    const double ahead = base - height * fractal((x + 6) / roughness, 0.5, 3, seed);
    const double behind = base - height * fractal((x - 6) / roughness, 0.5, 3, seed);
    const double slope = std::clamp((ahead - behind) * 0.02, -0.2, 0.2);
    for (int y = static_cast<int>(ridge); y <= kHorizon + 40; ++y) {
      const double texture = fractal(x / 16.0, y / 12.0, 4, seed + 100);
      Colour c = scale(rock, 0.8 + 0.35 * texture + slope);
      if (y < snow_line + 14 * texture) c = mix(c, snow, 0.8);
      // Depth grows slightly towards the ridge, which lies farther back.
      scene.put(x, y, c, depth + 0.6 * (1.0 - (y - ridge) / (kHorizon + 40 - ridge + 1)));
    }
  }
}

// A hillside town: houses of several widths and heights with rows of
// windows and dark roofs, standing on `ground` at `depth`.
void draw_town(Scene& scene, int ground, double depth) {
  const Colour walls[] = {
      {196, 180, 158}, {168, 92, 70}, {210, 206, 196}, {150, 150, 156}, {188, 150, 96}};
  int x = 380;
  for (int i = 0; x < 600; ++i) {
    const int w = 12 + static_cast<int>(lattice(i, 1, 7) * 18);
    const int h = 12 + static_cast<int>(lattice(i, 2, 7) * 26);
    const int top = ground - h - static_cast<int>(lattice(i, 3, 7) * 6);
    const Colour wall = walls[static_cast<int>(lattice(i, 4, 7) * 5)];
    for (int yy = top; yy < ground + 6; ++yy) {
      for (int xx = x; xx < x + w; ++xx) {
        const bool window = (xx - x) % 7 >= 3 && (xx - x) % 7 < 6 && (yy - top) % 9 >= 3 &&
                            (yy - top) % 9 < 7 && xx < x + w - 2 && yy < ground - 3;
        Colour c = window ? Colour{52, 60, 72} : scale(wall, 0.92 + 0.12 * (xx - x) / w);
        scene.put(xx, yy, c, depth);
      }
    }
    // A pitched roof over every other house.
    if (i % 2 == 0) {
      for (int r = 0; r < w / 2; ++r) {
        for (int xx = x + r; xx < x + w - r; ++xx) scene.put(xx, top - 1 - r, {96, 58, 48}, depth);
      }
    }
    x += w + 2 + static_cast<int>(lattice(i, 5, 7) * 10);
  }
}

// The plain from the horizon to the bottom edge: depth falls with the row
// as on level ground, with grass texture that coarsens towards the camera
// and a winding path.
// Depth of level ground at row y (below the horizon), falling as 1 / rows.
double meadow_depth(int y) {
  return 3.2 * 8 / (y - kHorizon + 8) + 0.4;
}

void draw_meadow(Scene& scene) {
  const Colour grass{86, 132, 52}, dry{150, 146, 82}, path{170, 150, 116};
  for (int y = kHorizon; y < kHeight; ++y) {
    const double rows_below = y - kHorizon + 8;
    const double depth = meadow_depth(y);
    for (int x = 0; x < kWidth; ++x) {
      const double u = x / (6.0 + 0.25 * rows_below), v = y / (2.0 + 0.1 * rows_below);
      const double texture = fractal(u, v, 5, 31);
      Colour c = scale(mix(grass, dry, fractal(x / 140.0, y / 40.0, 3, 41)), 0.7 + 0.55 * texture);
      const double centre = 330 + 90 * std::sin(rows_below / 45.0) * rows_below / 180.0;
      const double half = 2 + rows_below * 0.22;
      if (std::abs(x - centre) < half) c = scale(path, 0.85 + 0.3 * texture);
      scene.put(x, y, c, depth);
    }
  }
}

// A tree standing on row `foot` at column `cx`: a trunk and a round,
// lumpy crown lit from the upper left.
void draw_tree(Scene& scene, int cx, int foot, int size, double depth, std::uint32_t seed) {
  const int trunk_h = size * 3 / 4, trunk_w = std::max(2, size / 7);
  for (int y = foot - trunk_h; y < foot; ++y) {
    for (int x = cx - trunk_w / 2; x <= cx + trunk_w / 2; ++x) scene.put(x, y, {74, 54, 38}, depth);
  }
  const double cy = foot - trunk_h - size * 0.55;
  for (int y = static_cast<int>(cy - size * 1.2); y < foot - trunk_h / 3; ++y) {
    for (int x = cx - size * 2; x <= cx + size * 2; ++x) {
      const double dx = (x - cx) / (size * 1.0), dy = (y - cy) / (size * 1.1);
      const double lump = 0.75 + 0.5 * fractal(x / 6.0, y / 6.0, 3, seed);
      if (dx * dx + dy * dy > lump * lump) continue;
      const double light = std::clamp(0.8 - 0.35 * dx - 0.35 * dy, 0.35, 1.2);
      const double leaves = 0.7 + 0.6 * fractal(x / 2.5, y / 2.5, 2, seed + 9);
      scene.put(x, y, scale(Colour{46, 92, 40}, light * leaves), depth);
    }
  }
}

Scene render() {
  Scene scene;
  draw_sky(scene);
  draw_range(scene, 250, 150, 220, 7.5, {112, 120, 140}, {236, 238, 244}, 150, 3);
  draw_range(scene, 282, 90, 130, 5.6, {92, 104, 96}, {92, 104, 96}, -1, 5);
  draw_range(scene, 300, 38, 90, 4.2, {74, 104, 58}, {74, 104, 58}, -1, 8);
  draw_town(scene, 296, 4.0);
  draw_meadow(scene);
  // Trees from the far edge of the plain to the foreground.
  const struct {
    int x, foot, size;
  } trees[] = {{40, 318, 7},   {70, 320, 8},   {232, 322, 8}, {590, 325, 9},
               {150, 350, 14}, {520, 360, 16}, {60, 430, 32}, {600, 470, 40}};
  std::uint32_t seed = 50;
  // A loose hedgerow along the far edge of the plain, left of the town.
  for (int i = 0; i < 36; ++i) {
    const int x = static_cast<int>(lattice(i, 1, 13) * 380);
    const int foot = 303 + static_cast<int>(lattice(i, 2, 13) * 6);
    draw_tree(scene, x, foot, 3 + static_cast<int>(lattice(i, 3, 13) * 4), meadow_depth(foot),
              seed++);
  }
  for (const auto& t : trees) {
    draw_tree(scene, t.x, t.foot, t.size, meadow_depth(t.foot), seed++);
  }
  return scene;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_sample OUTPUT.png\n");
    return 2;
  }
  const Scene scene = render();
  const Colour airlight{224, 228, 232};
  cv::Mat image(kHeight, kWidth, CV_8UC3);
  for (int y = 0; y < kHeight; ++y) {
    auto* row = image.ptr<std::uint8_t>(y);
    for (int x = 0; x < kWidth; ++x) {
      const Colour j = scene.colour[y * kWidth + x];
      const double t = std::exp(-kBeta * scene.depth[y * kWidth + x]);
      const Colour hazy = mix(airlight, j, t);  // J * t + A * (1 - t)
      const auto byte = [](double v) {
        return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
      };
      row[3 * x + 0] = byte(hazy.b);
      row[3 * x + 1] = byte(hazy.g);
      row[3 * x + 2] = byte(hazy.r);
    }
  }
  if (!cv::imwrite(argv[1], image)) {
    std::fprintf(stderr, "make_sample: cannot write '%s'\n", argv[1]);
    return 1;
  }
  return 0;
}
