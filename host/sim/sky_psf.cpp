// sky_psf.cpp - the point spread function: a star's light integrated over
// each pixel, Gaussian or Moffat.
#include <cmath>
#include <vector>

#include "sky.h"
#include "sky_internal.h"

namespace sky {
namespace internal {

namespace {

double Sigma(const Config &c) { return c.fwhm / (2.0 * std::sqrt(2.0 * std::log(2.0))); }
double MoffatAlpha(const Config &c) { return c.fwhm / (2.0 * std::sqrt(std::pow(2.0, 1.0 / c.beta) - 1.0)); }

}  // namespace

// Half-width of the window that holds all but a negligible part of a star.
double PsfRadius(const Config &c) {
  if (c.psf == Psf::kGaussian) return 5.0 * Sigma(c) + 1.0;
  // Light outside radius r is (1 + r^2/alpha^2)^(1 - beta); keep 99.9 %.
  double a = MoffatAlpha(c);
  double r = a * std::sqrt(std::pow(1000.0, 1.0 / (c.beta - 1.0)) - 1.0);
  return std::fmin(r, 60.0) + 1.0;
}

// Adds a star of `total` ADU centred on (xc, yc), integrated over each pixel.
void AddStar(const Config &c, double xc, double yc, double total, std::vector<double> *img) {
  const double radius = PsfRadius(c);
  int x0 = static_cast<int>(std::floor(xc - radius)), x1 = static_cast<int>(std::ceil(xc + radius));
  int y0 = static_cast<int>(std::floor(yc - radius)), y1 = static_cast<int>(std::ceil(yc + radius));
  if (x0 < 0) x0 = 0;
  if (y0 < 0) y0 = 0;
  if (x1 > kW - 1) x1 = kW - 1;
  if (y1 > kH - 1) y1 = kH - 1;
  if (x0 > x1 || y0 > y1) return;
  double *px = img->data();
  if (c.psf == Psf::kGaussian) {
    // Separable: the pixel's share is the product of two differences of erf.
    const double k = 1.0 / (Sigma(c) * std::sqrt(2.0));
    std::vector<double> fx(static_cast<size_t>(x1 - x0 + 1)), fy(static_cast<size_t>(y1 - y0 + 1));
    for (int x = x0; x <= x1; x++)
      fx[static_cast<size_t>(x - x0)] = 0.5 * (std::erf((x + 0.5 - xc) * k) - std::erf((x - 0.5 - xc) * k));
    for (int y = y0; y <= y1; y++)
      fy[static_cast<size_t>(y - y0)] = 0.5 * (std::erf((y + 0.5 - yc) * k) - std::erf((y - 0.5 - yc) * k));
    for (int y = y0; y <= y1; y++) {
      const double wy = total * fy[static_cast<size_t>(y - y0)];
      for (int x = x0; x <= x1; x++) px[y * kW + x] += wy * fx[static_cast<size_t>(x - x0)];
    }
    return;
  }
  // Moffat: not separable; the core is integrated on a 5 x 5 grid of
  // sub-pixels, the wings (where the profile is nearly flat over a pixel)
  // by their value at the pixel's centre.
  const double a2 = MoffatAlpha(c) * MoffatAlpha(c);
  const double norm = (c.beta - 1.0) / (kPi * a2);
  const double core2 = 4.0 * c.fwhm * c.fwhm;
  for (int y = y0; y <= y1; y++) {
    for (int x = x0; x <= x1; x++) {
      const double dx = x - xc, dy = y - yc;
      double share = 0;
      if (dx * dx + dy * dy <= core2) {
        for (int sy = 0; sy < 5; sy++) {
          for (int sx = 0; sx < 5; sx++) {
            const double ux = dx + (sx + 0.5) / 5.0 - 0.5, uy = dy + (sy + 0.5) / 5.0 - 0.5;
            share += std::pow(1.0 + (ux * ux + uy * uy) / a2, -c.beta);
          }
        }
        share /= 25.0;
      } else {
        share = std::pow(1.0 + (dx * dx + dy * dy) / a2, -c.beta);
      }
      px[y * kW + x] += total * norm * share;
    }
  }
}

}  // namespace internal
}  // namespace sky
