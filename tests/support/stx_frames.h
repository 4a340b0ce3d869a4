// stx_frames.h - frames for the star-extraction tests and benchmark: run
// buffers laid out as the device allocates them, a small deterministic
// generator, and a renderer of synthetic star fields.
//
// Everything here uses only IEEE basic operations (no library
// transcendentals, no std:: distributions), so a field renders to the same
// pixels on every target and standard library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// The three buffers of one processing run: raw frame, histogram area, work
// frame.
struct StxRunBuffers {
  std::vector<uint16_t> in;
  std::vector<int32_t> hist;
  std::vector<uint16_t> out;
  StxRunBuffers();
  uint16_t &At(int32_t x, int32_t y) { return in[size_t(y) * 1280 + size_t(x)]; }
  uint16_t &Lab(int32_t x, int32_t y) { return out[size_t(y) * 1280 + size_t(x)]; }
  void Fill(uint16_t v);
  // Points the module's buffer pointers at these buffers (for calling
  // single stages).
  void Attach();
};

// splitmix64: a tiny generator with a fixed sequence for a given seed.
class StxRng {
 public:
  explicit StxRng(uint64_t seed) : s_(seed) {}
  uint64_t Next();
  double Uniform();  // [0, 1), 53 bits
 private:
  uint64_t s_;
};

// exp(x) for x <= 0 by repeated squaring of 1 + x / 2^20; relative error
// below 1e-4 for x >= -20, and the same result everywhere.
double StxExp(double x);

struct StxStar {
  double x, y;   // centre, column and row (pixel centres are integers)
  double flux;   // total counts
  double sigma;  // Gaussian width in pixels
};

// The sky is computed in integers (it is most of the work, and integer
// arithmetic is cheap on a soft-float target): level base + gx * column / 1000
// + gy * row / 1000 plus noise, the sum of four uniform bytes scaled so that
// its sigma is about 0.577 * noise256 counts.
struct StxSky {
  int32_t base = 800;     // sky level at column 0, row 0
  int32_t gxMilli = 100;  // gradient per 1000 columns
  int32_t gyMilli = 50;   // gradient per 1000 rows
  int32_t noise256 = 14;  // noise scale: sigma about 8 counts
};

// Renders sky and stars into a 1280 x 960 frame: the sky rounded to whole
// counts, then each star's light rounded and added, limited to 0..65535.
void StxRenderField(uint16_t *frame, const StxSky &sky, const std::vector<StxStar> &stars, uint64_t seed);
// `count` stars at least `minSep` pixels apart, fluxes falling by `ratio`
// from `flux0` (brightest first), positions inside [margin, 1279 - margin] x
// [margin, 959 - margin] with random fractions.
std::vector<StxStar> StxMakeStars(uint64_t seed, int count, double flux0, double ratio, double sigma, double margin,
                                  double minSep);
