// sky_render.cpp - a frame from the sky file: the field a seed puts in the
// sky, the mean signal of every pixel, the noise, and the files' images.
#include <cmath>
#include <cstdio>

#include "auxwire.h"
#include "sky.h"
#include "sky_internal.h"
#include "sky_rng.h"

namespace sky {

using namespace internal;

namespace {

// Field stars wrap round the frame: [-0.5, n - 0.5).
double Wrap(double v, int n) {
  double w = std::fmod(v + 0.5, static_cast<double>(n));
  if (w < 0) w += n;
  return w - 0.5;
}

}  // namespace

// --- Rendering -----------------------------------------------------------------

Field MakeField(const Config &cfg) {
  Field f;
  Rng rng(cfg.seed, kStreamField, 0);
  // Magnitudes drawn from counts growing as 10^(s m) between the limits:
  // the inverse of that distribution function.
  const double s = cfg.countSlope;
  const double a = cfg.magMin, b = cfg.magMax;
  for (int i = 0; i < cfg.stars; i++) {
    Star st;
    st.x = rng.Uniform() * kW - 0.5;
    st.y = rng.Uniform() * kH - 0.5;
    double u = rng.Uniform();
    double mag;
    if (std::fabs(s) < 1e-9 || b - a < 1e-9) {
      mag = a + u * (b - a);
    } else {
      double ea = std::pow(10.0, s * a), eb = std::pow(10.0, s * b);
      mag = std::log10(ea + u * (eb - ea)) / s;
    }
    st.flux = std::pow(10.0, -0.4 * (mag - cfg.zeroPoint));
    f.stars.push_back(st);
  }
  f.fieldCount = f.stars.size();
  for (const Star &st : cfg.explicitStars) f.stars.push_back(st);
  for (const SkyStar &c : cfg.catalogStars) {
    Star st;
    if (cfg.project ? !cfg.project(c.ra, c.dec, &st.x, &st.y) : !ProjectStar(cfg, c.ra, c.dec, &st.x, &st.y)) continue;
    // Far outside the frame: not worth carrying (drift is a few pixels).
    if (st.x < -200 || st.x > kW + 200 || st.y < -200 || st.y > kH + 200) continue;
    st.flux = std::pow(10.0, -0.4 * (c.mag - cfg.zeroPoint));
    st.celestial = true;
    st.ra = c.ra;
    st.dec = c.dec;
    st.mag = c.mag;
    f.stars.push_back(st);
  }
  Rng hot(cfg.seed, kStreamHot, 0);
  for (int i = 0; i < cfg.hotPixels; i++) {
    HotPixel h;
    h.x = hot.Below(kW);
    h.y = hot.Below(kH);
    h.rate = 200.0 * std::pow(100.0, hot.Uniform());  // 200 to 20,000 ADU/s
    f.hot.push_back(h);
  }
  return f;
}

std::vector<double> RenderExpected(const Config &cfg, const Field &field, uint32_t capture, uint32_t exposureMs,
                                   std::vector<Star> *truth) {
  const double t = exposureMs / 1000.0;
  std::vector<double> img(static_cast<size_t>(kW) * kH);
  const double skyMean = cfg.sky * t;
  for (int y = 0; y < kH; y++) {
    const double gy = cfg.gradientY * ((y - (kH - 1) / 2.0) / (kH - 1));
    for (int x = 0; x < kW; x++) {
      double v = skyMean * (1.0 + cfg.gradient * ((x - (kW - 1) / 2.0) / (kW - 1)) + gy);
      img[static_cast<size_t>(y) * kW + static_cast<size_t>(x)] = v > 0 ? v : 0;
    }
  }
  for (const HotPixel &h : field.hot) img[static_cast<size_t>(h.y) * kW + static_cast<size_t>(h.x)] += h.rate * t;

  if (truth != nullptr) truth->clear();
  const double dx = cfg.driftX * capture, dy = cfg.driftY * capture;
  const double radius = PsfRadius(cfg);
  for (size_t i = 0; i < field.stars.size(); i++) {
    const Star &s = field.stars[i];
    Star at;
    if (i < field.fieldCount) {
      at.x = Wrap(s.x + dx, kW);
      at.y = Wrap(s.y + dy, kH);
    } else {
      at.x = s.x + dx;
      at.y = s.y + dy;
      if (at.x + radius < 0 || at.x - radius > kW - 1 || at.y + radius < 0 || at.y - radius > kH - 1) continue;
    }
    at.flux = s.flux * t;
    at.celestial = s.celestial;
    at.ra = s.ra;
    at.dec = s.dec;
    at.mag = s.mag;
    AddStar(cfg, at.x, at.y, at.flux, &img);
    if (truth != nullptr) truth->push_back(at);
  }
  return img;
}

namespace internal {

// Noise comes from its own stream, numbered apart from the capture whose
// drift places the stars.
std::vector<uint16_t> RenderNoisy(const Config &cfg, uint32_t capture, uint32_t exposureMs, std::vector<Star> *truth,
                                  uint64_t noiseStream, uint64_t noiseNumber) {
  Field field = MakeField(cfg);
  std::vector<double> mean = RenderExpected(cfg, field, capture, exposureMs, truth);
  Rng rng(cfg.seed, noiseStream, noiseNumber);
  std::vector<uint16_t> frame(mean.size());
  for (size_t i = 0; i < mean.size(); i++) {
    double electrons = rng.Poisson(mean[i] * cfg.gain);
    double adu = electrons / cfg.gain + cfg.bias + cfg.readNoise * rng.Normal();
    double v = std::floor(adu + 0.5);
    frame[i] = static_cast<uint16_t>(v < 0 ? 0 : (v > kMaxAdu ? kMaxAdu : v));
  }
  return frame;
}

}  // namespace internal

std::vector<uint16_t> Render(const Config &cfg, uint32_t capture, uint32_t exposureMs, std::vector<Star> *truth) {
  return RenderNoisy(cfg, capture, exposureMs, truth, kStreamNoise, capture);
}

std::string FrameBytes(const std::vector<uint16_t> &frame) {
  std::string bytes(frame.size() * 2, '\0');
  for (size_t i = 0; i < frame.size(); i++) AuxPutPixel(&bytes[0], i, frame[i]);
  return bytes;
}

std::string TruthCsv(const std::vector<Star> &truth) {
  bool real = false;
  for (const Star &s : truth) real = real || s.celestial;
  // Old readers take the first three columns; a real sky adds its own.
  std::string csv = real ? "x,y,flux,ra,dec,mag\n" : "x,y,flux\n";
  char line[160];
  for (const Star &s : truth) {
    if (s.celestial)
      snprintf(line, sizeof line, "%.4f,%.4f,%.3f,%.8f,%.8f,%.3f\n", s.x, s.y, s.flux, s.ra, s.dec, s.mag);
    else
      snprintf(line, sizeof line, real ? "%.4f,%.4f,%.3f,,,\n" : "%.4f,%.4f,%.3f\n", s.x, s.y, s.flux);
    csv += line;
  }
  return csv;
}

}  // namespace sky
