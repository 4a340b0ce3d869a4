// sky_test.cpp - the synthetic sky: sky file, rendering, truth, frame files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "ais_frames.h"
#include "auxdefs.h"
#include "sky.h"

namespace {

// Follows the synthetic sky from text to bytes: ParseConfig reads the sky file, MakeField places
// stars and hot pixels, RenderExpected gives the mean image without noise, Render the noisy frame
// with its truth list, and TruthCsv and FrameBytes the contents of the files. Positions and light
// are measured back from the pixels and compared with what the sky file asked for. Noise follows
// from the seed and the capture number, so a statistical check gives the same result on each run;
// its margins are set in standard errors or fixed amounts.
constexpr int kW = static_cast<int>(AIS_FRAME_W);
// Both sizes are signed, so that a coordinate of -1, as the neighbour search below forms it,
// compares correctly.
constexpr int kH = static_cast<int>(AIS_FRAME_H);

// Index of pixel (x, y) in a row-major frame.
size_t Px(int x, int y) { return static_cast<size_t>(y) * kW + static_cast<size_t>(x); }

// For texts that are meant to be valid: a parse error fails the test but still returns the
// configuration. Tests of bad lines call ParseConfig themselves.
sky::Config Parse(const std::string &text) {
  sky::Config cfg;
  std::string error;
  EXPECT_TRUE(sky::ParseConfig(text, &cfg, &error)) << error;
  return cfg;
}

// A quiet sky for measuring: no noise sources beyond what a test adds.
const char *kQuiet = "sky = 0\nread_noise = 0\nbias = 0\nhot_pixels = 0\ngradient = 0\n";

// --- Sky file -------------------------------------------------------------------

TEST(SkyConfig, ReadsEveryKey) {
  // A # also starts a comment behind a value, as on the fwhm line, and drift takes two numbers, x
  // before y.
  sky::Config c = Parse(
      "# a field\n"
      "seed = 77\nstars = 12\nmag_min = 5\nmag_max = 9.5\nzero_point = 15\ncount_slope = 0.4\n"
      "fwhm = 3.2   # pixels\npsf = moffat\nbeta = 2.5\nsky = 120\ngradient = -0.1\ngradient_y = 0.05\n"
      "bias = 80\nread_noise = 3\ngain = 2\ndrift = 0.5 -0.25\nhot_pixels = 4\nrealtime = 1\nstream_frames = 1\n");
  EXPECT_EQ(c.seed, 77u);
  EXPECT_EQ(c.stars, 12);
  EXPECT_DOUBLE_EQ(c.magMin, 5);
  EXPECT_DOUBLE_EQ(c.magMax, 9.5);
  EXPECT_DOUBLE_EQ(c.zeroPoint, 15);
  EXPECT_DOUBLE_EQ(c.countSlope, 0.4);
  EXPECT_DOUBLE_EQ(c.fwhm, 3.2);
  EXPECT_EQ(c.psf, sky::Psf::kMoffat);
  EXPECT_DOUBLE_EQ(c.beta, 2.5);
  EXPECT_DOUBLE_EQ(c.sky, 120);
  EXPECT_DOUBLE_EQ(c.gradient, -0.1);
  EXPECT_DOUBLE_EQ(c.gradientY, 0.05);
  EXPECT_DOUBLE_EQ(c.bias, 80);
  EXPECT_DOUBLE_EQ(c.readNoise, 3);
  EXPECT_DOUBLE_EQ(c.gain, 2);
  EXPECT_DOUBLE_EQ(c.driftX, 0.5);
  EXPECT_DOUBLE_EQ(c.driftY, -0.25);
  EXPECT_EQ(c.hotPixels, 4);
  EXPECT_TRUE(c.realtime);
  EXPECT_TRUE(c.streamFrames);
}

TEST(SkyConfig, StarLinesReplaceTheRandomFieldUnlessAsked) {
  // A star of zero light is valid; only a negative one is refused, as the bad lines below show.
  sky::Config only = Parse("star 100.5 200.25 5000\nstar 10 20 0\n");
  EXPECT_EQ(only.stars, 0);
  ASSERT_EQ(only.explicitStars.size(), 2u);
  EXPECT_DOUBLE_EQ(only.explicitStars[0].x, 100.5);
  EXPECT_DOUBLE_EQ(only.explicitStars[0].y, 200.25);
  EXPECT_DOUBLE_EQ(only.explicitStars[0].flux, 5000);
  sky::Config both = Parse("star 100 200 5000\nstars = 7\n");
  EXPECT_EQ(both.stars, 7);
  EXPECT_EQ(both.explicitStars.size(), 1u);
}

TEST(SkyConfig, RejectsBadLinesWithTheirNumber) {
  struct Bad {
    const char *text;
    const char *why;
  } cases[] = {
      {"fwhm = wide\n", "line 1"},
      {"\n\ncolour = red\n", "line 3"},
      {"stars 5\n", "line 1"},
      {"star 1 2\n", "line 1"},
      {"star 1 2 -5\n", "line 1"},
      {"psf = airy\n", "line 1"},
      {"drift = 1 2 3\n", "line 1"},
      {"seed = -4\n", "line 1"},
      {"realtime = 2\n", "line 1"},
      {"fwhm = 0\n", "fwhm"},
      {"mag_min = 9\nmag_max = 8\n", "mag_min"},
      {"psf = moffat\nbeta = 1\n", "beta"},
      {"gain = 0\n", "gain"},
      {"ra = 10\ndec = north\n", "line 2"},
      {"dec = 95\n", "line 1"},
      {"ra = 12\n\nroll = 1e999\n", "line 3"},
      {"scale = 0\n", "line 1"},
      {"mirror = 2\n", "line 1"},
      {"catalog =\n", "line 1"},
      {"ra = 10\n", "ra and dec"},
  };
  for (const Bad &b : cases) {
    SCOPED_TRACE(b.text);
    sky::Config cfg;
    std::string error;
    EXPECT_FALSE(sky::ParseConfig(b.text, &cfg, &error));
    EXPECT_NE(error.find(b.why), std::string::npos) << error;
  }
}

// --- Rendering ------------------------------------------------------------------

TEST(SkyRender, SameSeedAndCaptureGiveTheSameFrame) {
  // The built-in defaults serve here, so the test also covers a board without a sky file.
  sky::Config cfg;
  std::vector<sky::Star> t1, t2, t3;
  std::vector<uint16_t> a = sky::Render(cfg, 3, 250, &t1);
  std::vector<uint16_t> b = sky::Render(cfg, 3, 250, &t2);
  EXPECT_TRUE(a == b);
  ASSERT_EQ(t1.size(), t2.size());
  EXPECT_EQ(sky::TruthCsv(t1), sky::TruthCsv(t2));

  // Another capture: the same stars, other noise.
  std::vector<uint16_t> c = sky::Render(cfg, 4, 250, &t3);
  // Only the capture number differs, so the noise must depend on it while the star list does not.
  EXPECT_FALSE(a == c);
  EXPECT_EQ(sky::TruthCsv(t1), sky::TruthCsv(t3));  // no drift by default

  // Another seed: another field.
  sky::Config other = cfg;
  other.seed = 2;
  std::vector<sky::Star> t4;
  sky::Render(other, 3, 250, &t4);
  EXPECT_NE(sky::TruthCsv(t1), sky::TruthCsv(t4));
}

TEST(SkyRender, TruthIsTheExplicitStarListAtThisExposure) {
  sky::Config cfg = Parse(std::string(kQuiet) +
                          "star 100.25 200.75 8000\nstar 640 480 6000\nstar 5000 10 300\nstar -0.4 959.2 800\n");
  std::vector<sky::Star> truth;
  std::vector<uint16_t> frame = sky::Render(cfg, 0, 500, &truth);
  // The star far outside the frame is not drawn and not listed.
  ASSERT_EQ(truth.size(), 3u);
  // Positions pass through unchanged; light is scaled by the exposure, 8000 * 0.5 s = 4000.
  EXPECT_DOUBLE_EQ(truth[0].x, 100.25);
  EXPECT_DOUBLE_EQ(truth[0].y, 200.75);
  EXPECT_DOUBLE_EQ(truth[0].flux, 4000);
  EXPECT_DOUBLE_EQ(truth[1].flux, 3000);
  // Its centre lies within the outermost pixels, which reach from -0.5 to 959.5 in y, so it is
  // still listed.
  EXPECT_DOUBLE_EQ(truth[2].x, -0.4);
  EXPECT_EQ(sky::TruthCsv(truth),
            "x,y,flux\n100.2500,200.7500,4000.000\n640.0000,480.0000,3000.000\n-0.4000,959.2000,400.000\n");

  // The light is where the truth says: centroid and total of a window.
  for (size_t s = 0; s < 2; s++) {
    // Only the first two stars are measured: the window of the third, in the bottom left corner,
    // would reach outside the frame.
    double sum = 0, sx = 0, sy = 0;
    int cx = static_cast<int>(std::lround(truth[s].x)), cy = static_cast<int>(std::lround(truth[s].y));
    for (int y = cy - 8; y <= cy + 8; y++)
      for (int x = cx - 8; x <= cx + 8; x++) {
        // With sky, bias and read noise at zero there is no background to subtract.
        double v = frame[Px(x, y)];
        sum += v;
        sx += v * x;
        sy += v * y;
      }
    // Only shot noise is left: five standard errors of sum and centroid
    // (the profile's sigma is about 1.06 pixels).
    const double n = truth[s].flux;
    // For 4000 counts the standard error is about 63, which allows 336 either way; the centroid
    // may be off by about 0.09 pixel.
    EXPECT_NEAR(sum, n, 5 * std::sqrt(n) + 20) << s;
    EXPECT_NEAR(sx / sum, truth[s].x, 5 * 1.06 / std::sqrt(n) + 0.01) << s;
    EXPECT_NEAR(sy / sum, truth[s].y, 5 * 1.06 / std::sqrt(n) + 0.01) << s;
  }
}

TEST(SkyRender, ExpectedImageIntegratesThePsfPerPixel) {
  for (const char *psf : {"psf = gaussian\n", "psf = moffat\nbeta = 3\n"}) {
    SCOPED_TRACE(psf);
    sky::Config cfg = Parse(std::string(kQuiet) + psf + "fwhm = 2.2\nstar 300.3 400.6 10000\n");
    sky::Field field = sky::MakeField(cfg);
    std::vector<sky::Star> truth;
    // One second of exposure, so the total equals the 10000 of the star line.
    std::vector<double> mean = sky::RenderExpected(cfg, field, 0, 1000, &truth);
    double sum = 0, sx = 0, sy = 0;
    for (int y = 0; y < kH; y++)
      for (int x = 0; x < kW; x++) {
        double v = mean[Px(x, y)];
        sum += v;
        sx += v * x;
        sy += v * y;
      }
    EXPECT_NEAR(sum, 10000, 20);  // all but a sliver (0.1 %) of the wings
    EXPECT_NEAR(sx / sum, 300.3, 0.01);
    EXPECT_NEAR(sy / sum, 400.6, 0.01);
    // The half maximum lies at about fwhm / 2 from the centre: compare a
    // star centred on a pixel with the profile's value there.
    sky::Config centred = Parse(std::string(kQuiet) + psf + "fwhm = 4\nstar 500 500 10000\n");
    std::vector<double> m2 = sky::RenderExpected(centred, sky::MakeField(centred), 0, 1000, nullptr);
    double peak = m2[Px(500, 500)], at2 = m2[Px(502, 500)];
    // The second pixel is fwhm / 2 = 2 from the centre. The margin is there because a pixel holds
    // the mean over its area and not the profile's value at its middle.
    EXPECT_NEAR(at2 / peak, 0.5, 0.06);
  }
}

TEST(SkyRender, SaturatesAt4095) {
  sky::Config cfg = Parse("star 640 480 50000000\nbias = 100\n");
  std::vector<sky::Star> truth;
  std::vector<uint16_t> frame = sky::Render(cfg, 0, 1000, &truth);
  // 4095 is the largest 12-bit value; the clamp must also hold two pixels from the centre, where
  // the star is still far too bright.
  EXPECT_EQ(frame[Px(640, 480)], 4095);
  EXPECT_EQ(frame[Px(642, 480)], 4095);
  EXPECT_EQ(*std::max_element(frame.begin(), frame.end()), 4095);
  // A dark frame never goes below 0 either, however large the read noise.
  sky::Config dark = Parse("sky = 0\nbias = 0\nread_noise = 50\nhot_pixels = 0\n");
  std::vector<uint16_t> d = sky::Render(dark, 0, 100, nullptr);
  // Around a mean of 0 about half the pixels would come out negative, which uint16_t cannot hold.
  // The check on the maximum shows that the noise was really applied.
  EXPECT_EQ(*std::min_element(d.begin(), d.end()), 0);
  EXPECT_GT(*std::max_element(d.begin(), d.end()), 100);
}

TEST(SkyRender, StarsAndSkyGrowWithTheExposure) {
  sky::Config cfg = Parse(
      "sky = 200\ngradient = 0\nread_noise = 4\nbias = 100\nhot_pixels = 0\n"
      "star 400 300 20000\n");
  const sky::Field field = sky::MakeField(cfg);
  const std::vector<double> second = sky::RenderExpected(cfg, field, 1, 1000, nullptr);
  for (uint32_t ms : {50u, 200u, 800u}) {
    SCOPED_TRACE(ms);
    const double t = ms / 1000.0;
    // The mean signal is linear in the exposure, pixel for pixel.
    std::vector<double> mean = sky::RenderExpected(cfg, field, 1, ms, nullptr);
    // A mean in plain proportion to the exposure cannot contain the bias of 100, so RenderExpected
    // leaves it out. The stride of 997 shares no factor with the width, so the samples spread over
    // the columns.
    for (size_t i = 0; i < mean.size(); i += 997) ASSERT_NEAR(mean[i], second[i] * t, 1e-9 * second[i]) << i;

    // And so is the frame, within its noise: the sky far from the star,
    // the star's light in a window of 13 x 13 pixels round it.
    std::vector<uint16_t> f = sky::Render(cfg, 1, ms, nullptr);
    double skySum = 0;
    int n = 0;
    for (int y = 600; y < 900; y++)
      for (int x = 700; x < 1200; x++, n++) skySum += f[Px(x, y)];
    const double skyMean = skySum / n;
    // The bias is in the frame but does not grow with the exposure: at 200 ms the sky is 100 + 200
    // * 0.2 = 140.
    EXPECT_NEAR(skyMean, 100 + 200 * t, 0.5);
    double star = 0;
    for (int y = 294; y <= 306; y++)
      for (int x = 394; x <= 406; x++) star += f[Px(x, y)] - skyMean;
    // Each of the 169 pixels adds the variance of the sky and of the read noise, 4 * 4 = 16, and
    // the star adds its own. At 200 ms that is 169 * 56 + 4000 = 13464, so sigma is about 116.
    const double sigma = std::sqrt(169 * (200 * t + 16) + 20000 * t);
    EXPECT_NEAR(star, 20000 * t, 5 * sigma);
  }
}

TEST(SkyRender, NoiseHasTheStatedSpread) {
  // Sky of 400 e- and read noise 6 ADU at gain 2: variance 400/4 + 36.
  sky::Config cfg = Parse("sky = 200\ngradient = 0\nread_noise = 6\nbias = 100\ngain = 2\nhot_pixels = 0\nstars = 0\n");
  std::vector<uint16_t> f = sky::Render(cfg, 0, 1000, nullptr);
  double sum = 0, sq = 0;
  for (uint16_t v : f) {
    sum += v;
    sq += static_cast<double>(v) * v;
  }
  const double pixels = static_cast<double>(f.size());
  // The variance is the mean of the squares less the square of the mean.
  double mean = sum / pixels, var = sq / pixels - mean * mean;
  EXPECT_NEAR(mean, 300, 0.2);
  // The last term, 1/12, is the variance that rounding to whole counts adds.
  EXPECT_NEAR(var, 100 + 36 + 1.0 / 12, 2.0);
  // Small means are counted exactly: a sky of 0.5 e- gives mostly zeros.
  sky::Config faint = Parse("sky = 0.5\ngradient = 0\nread_noise = 0\nbias = 0\nhot_pixels = 0\nstars = 0\n");
  std::vector<uint16_t> g = sky::Render(faint, 0, 1000, nullptr);
  double zeros = static_cast<double>(std::count(g.begin(), g.end(), 0)) / static_cast<double>(g.size());
  // The Poisson chance of no electron at a mean of 0.5 is exp(-0.5), about 0.607; a normal
  // approximation would miss it.
  EXPECT_NEAR(zeros, std::exp(-0.5), 0.003);
}

TEST(SkyRender, DriftMovesTheFieldAndWrapsIt) {
  sky::Config cfg = Parse("drift = 3.5 -2\nstars = 40\nstar 100 100 1000\n");
  std::vector<sky::Star> t0, t10;
  sky::Render(cfg, 0, 100, &t0);
  sky::Render(cfg, 10, 100, &t10);
  // The truth lists the 40 random stars first and the explicit one last, at index 40.
  ASSERT_EQ(t0.size(), 41u);
  ASSERT_EQ(t10.size(), 41u);
  for (size_t i = 0; i < 40; i++) {
    // fmod keeps the sign of its argument, so two widths are added first. A star that wrapped
    // shows -1245, which becomes 1315 and then 35. In y, ten steps of -2 give -20, which reads as
    // 940.
    double dx = std::fmod(t10[i].x - t0[i].x + 2 * kW, kW), dy = std::fmod(t10[i].y - t0[i].y + 2 * kH, kH);
    EXPECT_NEAR(dx, 35, 1e-6) << i;
    EXPECT_NEAR(dy, kH - 20, 1e-6) << i;
    // The field wraps at the outer edges of the border pixels, half a pixel beyond their centres.
    EXPECT_GE(t10[i].x, -0.5);
    EXPECT_LT(t10[i].x, kW - 0.5);
  }
  EXPECT_DOUBLE_EQ(t10[40].x, 135);  // explicit stars do not wrap
  EXPECT_DOUBLE_EQ(t10[40].y, 80);
  std::vector<sky::Star> gone;
  sky::Render(cfg, 100, 100, &gone);  // the explicit star has left the frame
  // After 100 captures the explicit star is at y = 100 - 200 = -100, above the frame, while the
  // random field keeps its number.
  EXPECT_EQ(gone.size(), 40u);
}

TEST(SkyRender, HotPixelsStandOut) {
  sky::Config cfg = Parse("hot_pixels = 5\nstars = 0\nsky = 100\ngradient = 0\n");
  sky::Field field = sky::MakeField(cfg);
  ASSERT_EQ(field.hot.size(), 5u);
  std::vector<uint16_t> f = sky::Render(cfg, 0, 1000, nullptr);
  for (const sky::HotPixel &h : field.hot) {
    EXPECT_GE(h.rate, 200);
    EXPECT_LE(h.rate, 20000);
    // Half the dark signal leaves room for noise: a rate of 200 should give about 400 and must
    // pass 300. The cap is needed because the frame saturates at 4095, far below what a rate of
    // 20000 would give.
    const double floor = std::min(100 + 100 + 0.5 * h.rate, 4000.0);  // bias + sky + half the dark signal
    EXPECT_GT(f[Px(h.x, h.y)], floor) << h.x << "," << h.y;
  }
}

// An independent, simple sigma-threshold extractor: background from tile
// medians, sigma from clipped samples, 8-connected regions above
// background + 3.25 sigma, regions of three pixels or more away from the
// edges.
int CountDetections(const std::vector<uint16_t> &f) {
  // The tiles fit the frame exactly, 20 across and 15 down.
  const int tile = 64;
  std::vector<double> bg(f.size());
  for (int ty = 0; ty < kH; ty += tile)
    for (int tx = 0; tx < kW; tx += tile) {
      std::vector<uint16_t> v;
      for (int y = ty; y < std::min(ty + tile, kH); y++)
        for (int x = tx; x < std::min(tx + tile, kW); x++) v.push_back(f[Px(x, y)]);
      // Stars cover few of a tile's 4096 pixels, so they hardly move its median. nth_element
      // reorders only the copy in v.
      std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
      for (int y = ty; y < std::min(ty + tile, kH); y++)
        for (int x = tx; x < std::min(tx + tile, kW); x++) bg[Px(x, y)] = v[v.size() / 2];
    }
  // The huge start value lets the first pass take every sample; the second drops those more than 3
  // sigma above the background, so that stars do not widen the estimate.
  double sigma = 1e9;
  for (int pass = 0; pass < 2; pass++) {
    double s = 0, sq = 0;
    long n = 0;
    for (size_t i = 0; i < f.size(); i += 3) {
      double d = f[i] - bg[i];
      if (d > 3 * sigma) continue;
      s += d;
      sq += d * d;
      n++;
    }
    const double dn = static_cast<double>(n);
    sigma = std::sqrt(sq / dn - (s / dn) * (s / dn));
  }
  // The floor of one count keeps the threshold above zero in a frame with hardly any noise.
  const double thr = 3.25 * std::max(sigma, 1.0);
  std::vector<int> label(f.size(), 0);
  int found = 0;
  for (int y = 0; y < kH; y++)
    for (int x = 0; x < kW; x++) {
      size_t i = Px(x, y);
      if (label[i] != 0 || f[i] - bg[i] <= thr) continue;
      // A stack of its own in place of recursion, so that a large region cannot exhaust the call
      // stack.
      std::vector<int> stack{static_cast<int>(i)};
      label[i] = 1;
      int n = 0;
      double sx = 0, sy = 0;
      while (!stack.empty()) {
        int p = stack.back();
        stack.pop_back();
        n++;
        // Undoes Px: the index is y * kW + x.
        int px = p % kW, py = p / kW;
        sx += px;
        sy += py;
        for (int dy = -1; dy <= 1; dy++)
          for (int dx = -1; dx <= 1; dx++) {
            int qx = px + dx, qy = py + dy;
            if (qx < 0 || qy < 0 || qx >= kW || qy >= kH) continue;
            size_t q = Px(qx, qy);
            if (label[q] == 0 && f[q] - bg[q] > thr) {
              // Marked when pushed, not when popped, so that a pixel with several bright
              // neighbours enters the stack only once.
              label[q] = 1;
              stack.push_back(static_cast<int>(q));
            }
          }
      }
      double cx = sx / n, cy = sy / n;
      // The centroid is the plain mean of the pixel positions, not weighted by brightness.
      if (n >= 3 && cx >= 26 && cx <= 1254 && cy >= 19 && cy <= 958) found++;
    }
  return found;
}

TEST(SkyRender, DefaultFieldGivesAFewDozenStarsAtMiddleExposures) {
  // The bounds hold for the defaults alone, so changing a default such as the star count or the
  // noise can break this test.
  sky::Config cfg;  // no sky file
  for (uint32_t ms : {100u, 250u, 500u}) {
    SCOPED_TRACE(ms);
    int n = CountDetections(sky::Render(cfg, 0, ms, nullptr));
    EXPECT_GE(n, 20);
    EXPECT_LE(n, 100);
  }
}

// --- Files ----------------------------------------------------------------------

TEST(SkyFiles, FrameBytesAreLittleEndianRowMajor) {
  std::vector<uint16_t> frame = vtest::AisPatternFrame();
  std::string bytes = sky::FrameBytes(frame);
  ASSERT_EQ(bytes.size(), AIS_FRAME_BYTES);
  EXPECT_EQ(bytes, vtest::AisFrameBytes(frame));
  // The last pixel of the frame, at byte 2457598. A swap of rows and columns or of the two bytes
  // would show here, apart from the comparison with the test helper's own encoding.
  size_t at = (959u * 1280u + 1279u) * 2u;
  EXPECT_EQ(static_cast<unsigned char>(bytes[at]), vtest::AisPatternPixel(1279, 959) & 0xFF);
  EXPECT_EQ(static_cast<unsigned char>(bytes[at + 1]), vtest::AisPatternPixel(1279, 959) >> 8);
}

}  // namespace
