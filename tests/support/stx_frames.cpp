// stx_frames.cpp - run buffers, generator and star-field renderer for the
// star-extraction tests and benchmark.
#include "stx_frames.h"

#include <algorithm>
#include <cmath>

#include "aisstx.h"

// Supplies the memory and the pictures for star-extraction runs. StxRunBuffers holds the three
// zeroed buffers, StxMakeStars picks star positions and fluxes, and StxRenderField draws sky,
// noise and those stars into a frame. Random values come from a StxRng seeded by the caller, so
// equal arguments give equal results.
StxRunBuffers::StxRunBuffers() : in(size_t(STX_W) * STX_H, 0), hist(STX_HIST_BINS, 0), out(size_t(STX_W) * STX_H, 0) {}

void StxRunBuffers::Fill(uint16_t v) { std::fill(in.begin(), in.end(), v); }

// The module only borrows this memory: the object must outlive its use, and the vectors must not
// be resized meanwhile.
void StxRunBuffers::Attach() {
  ImgInPUW = in.data();
  ImgHistPSD = hist.data();
  ImgOutPUW = out.data();
}

uint64_t StxRng::Next() {
  uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// The top 53 bits times 2^-53; the largest result is 1 - 2^-53, so 1.0 is not reached.
double StxRng::Uniform() { return double(Next() >> 11) * (1.0 / 9007199254740992.0); }

double StxExp(double x) {
  double y = 1.0 + x / 1048576.0;
  // Reached for x <= -2^20, where squaring a negative base would give a large positive value.
  if (y <= 0.0) return 0.0;
  for (int i = 0; i < 20; i++) y = y * y;
  return y;
}

void StxRenderField(uint16_t *frame, const StxSky &sky, const std::vector<StxStar> &stars, uint64_t seed) {
  StxRng rng(seed);
  for (int32_t y = 0; y < STX_H; y++)
    for (int32_t x = 0; x < STX_W; x++) {
      // One number is drawn per pixel in row order, whatever the sky values, so a seed fixes the
      // noise pattern.
      const uint64_t u = rng.Next();
      const int64_t bytes =
          int64_t(u & 0xFF) + int64_t((u >> 8) & 0xFF) + int64_t((u >> 16) & 0xFF) + int64_t((u >> 24) & 0xFF);
      // In 1/256000 counts: level, gradients, noise.
      const int64_t v = int64_t(sky.base) * 256000 + int64_t(sky.gxMilli) * x * 256 + int64_t(sky.gyMilli) * y * 256 +
                        (bytes - 510) * sky.noise256 * 1000;
      // Adding 128000, half a count, rounds to nearest. With the default sky at column 1000, row 0
      // and a byte sum of 510 (the mean), v is 900 * 256000 and the pixel 900.
      const int64_t c = v < 0 ? 0 : (v + 128000) / 256000;
      frame[size_t(y) * STX_W + size_t(x)] = uint16_t(c > 65535 ? 65535 : c);
    }
  for (const StxStar &s : stars) {
    // The height at which a Gaussian of this width sums to flux: flux 1000 with sigma 1 gives
    // about 159.
    const double peak = s.flux / (2.0 * 3.141592653589793 * s.sigma * s.sigma);
    // Beyond six sigma the factor is below exp(-18), so little light is lost by stopping there.
    const double reach = 6.0 * s.sigma;
    const int32_t x0 = std::max<int32_t>(0, int32_t(s.x - reach));
    const int32_t x1 = std::min<int32_t>(STX_W - 1, int32_t(s.x + reach) + 1);
    const int32_t y0 = std::max<int32_t>(0, int32_t(s.y - reach));
    const int32_t y1 = std::min<int32_t>(STX_H - 1, int32_t(s.y + reach) + 1);
    for (int32_t y = y0; y <= y1; y++)
      for (int32_t x = x0; x <= x1; x++) {
        const double dx = x - s.x, dy = y - s.y;
        const double light = std::floor(peak * StxExp(-(dx * dx + dy * dy) / (2.0 * s.sigma * s.sigma)) + 0.5);
        uint16_t &p = frame[size_t(y) * STX_W + size_t(x)];
        const double sum = double(p) + light;
        // Limited before the cast, so overlapping bright stars saturate instead of wrapping round.
        p = uint16_t(sum > 65535.0 ? 65535.0 : sum);
      }
  }
}

std::vector<StxStar> StxMakeStars(uint64_t seed, int count, double flux0, double ratio, double sigma, double margin,
                                  double minSep) {
  StxRng rng(seed);
  std::vector<StxStar> stars;
  double flux = flux0;
  int tries = 0;
  // The limit on tries ends the search when minSep leaves no room; the result then holds fewer
  // than count stars.
  while (int(stars.size()) < count && tries < 100000) {
    tries++;
    const double x = margin + rng.Uniform() * (STX_W - 1 - 2 * margin);
    const double y = margin + rng.Uniform() * (STX_H - 1 - 2 * margin);
    bool clear = true;
    for (const StxStar &s : stars)
      if ((s.x - x) * (s.x - x) + (s.y - y) * (s.y - y) < minSep * minSep) clear = false;
    if (!clear) continue;
    stars.push_back({x, y, flux, sigma});
    // Only an accepted star lowers the flux: flux0 1000 and ratio 0.5 give 1000, 500, 250, however
    // many tries fail.
    flux *= ratio;
  }
  return stars;
}
