// background_test.cpp - background estimate (sliding-histogram percentile per
// 3 x 3 block) and its removal.
#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "stx_fixture.h"
#include "stxkern.h"

namespace {

const char kEstLabel[] = "Estimating Background:    ";
const char kSubLabel[] = "Removing Background:      ";
constexpr uint16_t kSentinel = 0xBEEF;

class BackgroundTest : public StxTest {
 protected:
  void SetUp() override {
    StxTest::SetUp();
    std::fill(b.out.begin(), b.out.end(), kSentinel);
    b.Attach();
    AisProcRsltUT = AIS_RSLT_UNKNOWN;
  }
  std::string Estimate(int32_t radius = 30, float percent = 50.0f) {
    return StxConsole([&] { Stx_LargeMedianFilter(radius, percent); });
  }
  uint16_t Est(int32_t x, int32_t y) { return b.Lab(x, y); }
  // Pixels of the estimated area (columns 0..1278, rows 0..958) that differ
  // from want; the first five are reported.
  size_t Mismatches(const std::vector<uint16_t> &want) {
    size_t wrong = 0;
    for (int32_t y = 0; y <= 958; y++)
      for (int32_t x = 0; x <= 1278; x++)
        if (Est(x, y) != want[size_t(y) * 1280 + size_t(x)] && wrong++ < 5)
          ADD_FAILURE() << "(" << x << ", " << y << "): " << Est(x, y) << " != " << want[size_t(y) * 1280 + size_t(x)];
    return wrong;
  }
};

// ---- Stx_FindMedian ------------------------------------------------------------
struct MedianCase {
  float percent;
  uint16_t expect;
};

TEST_F(BackgroundTest, FindMedianSkipsCountersNotAboveZeroAndStaysInBounds) {
  // lo = 100, hi = 103; the counters just outside would change any result
  // that read them.
  b.hist[99] = 1000;
  b.hist[100] = 3;
  b.hist[101] = -1;
  b.hist[102] = 4;
  b.hist[103] = 2;
  b.hist[104] = 1000;
  const MedianCase cases[] = {
      {50.0f, 102},   // target 4: counter 101 passed over
      {25.0f, 100},   // target 2
      {12.5f, 100},   // target 1
      {100.0f, 103},  // target 8: 3 + 4 + 2 reach it at 103
      {0.0f, 99},     // target 0: lo - 1
      {200.0f, 103},  // target 16 never reached: the search stops at hi
  };
  for (const MedianCase &c : cases)
    EXPECT_EQ(Stx_FindMedian(100, 103, 8, c.percent), c.expect) << "percent " << c.percent;
  EXPECT_EQ(b.hist[101], -1) << "the search changes nothing";
}

// ---- Uniform frames --------------------------------------------------------------
TEST_F(BackgroundTest, UniformFrameEstimatesItsValueAndRemovalLeavesThePedestal) {
  for (uint16_t v : {uint16_t(0), uint16_t(500), uint16_t(4095)}) {
    SCOPED_TRACE(v);
    b.Fill(v);
    std::fill(b.out.begin(), b.out.end(), kSentinel);
    AisProcRsltUT = AIS_RSLT_UNKNOWN;
    EXPECT_EQ(Estimate(), StxBar(kEstLabel));
    EXPECT_EQ(AisProcRsltUT, uint32_t(AIS_RSLT_CONTINUE));
    for (int32_t y = 0; y < STX_H; y++)
      for (int32_t x = 0; x < STX_W; x++) {
        const bool area = x < STX_AREA_W && y < STX_AREA_H;
        ASSERT_EQ(Est(x, y), area ? v : kSentinel) << x << "," << y;
      }

    EXPECT_EQ(StxConsole([] { Stx_SubtractBackground(); }), StxBar(kSubLabel));
    for (int32_t y = 0; y < STX_H; y++)
      for (int32_t x = 0; x < STX_W; x++) {
        const bool area = x < STX_AREA_W && y < STX_AREA_H;
        ASSERT_EQ(b.At(x, y), area ? 100 : v) << x << "," << y;
      }
  }
}

TEST_F(BackgroundTest, OverRangeSamplesAreClampedToTheUpperBound) {
  // A block of 5000s large enough to hold most of every window over it. The
  // bounds come from the 500s alone (lo = hi = 500), so the estimate stays
  // 500 there too.
  b.Fill(500);
  for (int32_t y = 400; y < 500; y++)
    for (int32_t x = 600; x < 700; x++) b.At(x, y) = 5000;
  Estimate();
  ASSERT_EQ(AisProcRsltUT, uint32_t(AIS_RSLT_CONTINUE));
  EXPECT_EQ(Est(650, 450), 500);
  EXPECT_EQ(Est(600, 400), 500);
  EXPECT_EQ(Est(10, 10), 500);
  StxConsole([] { Stx_SubtractBackground(); });
  EXPECT_EQ(b.At(650, 450), 5000 + 100 - 500);
  EXPECT_EQ(b.At(599, 450), 100);
}

// ---- Window geometry ----------------------------------------------------------------
// Each column holds 1000 + its index: the window's lowest and highest sampled
// columns show in the 1 % and 100 % percentiles.
TEST_F(BackgroundTest, WindowColumnsAreCutOffAtTheImageEdges) {
  for (int32_t y = 0; y < STX_H; y++)
    for (int32_t x = 0; x < STX_W; x++) b.At(x, y) = uint16_t(1000 + x);
  const int32_t blocks[] = {0, 3, 27, 30, 33, 639, 1245, 1248, 1251, 1275, 1278};

  Estimate(30, 100.0f);
  ASSERT_EQ(AisProcRsltUT, uint32_t(AIS_RSLT_CONTINUE));
  for (int32_t x : blocks) {
    const uint16_t expect = uint16_t(1000 + std::min(x + 30, 1278));
    for (int32_t c = x; c <= std::min(x + 2, 1278); c++)
      for (int32_t y : {0, 1, 2, 500, 958}) EXPECT_EQ(Est(c, y), expect) << c << "," << y;
  }
  EXPECT_EQ(Est(1279, 500), kSentinel);

  std::fill(b.out.begin(), b.out.end(), kSentinel);
  Estimate(30, 1.0f);
  for (int32_t x : blocks) {
    const uint16_t expect = uint16_t(1000 + std::max(x - 30, 0));
    for (int32_t c = x; c <= std::min(x + 2, 1278); c++)
      for (int32_t y : {0, 1, 2, 500, 958}) EXPECT_EQ(Est(c, y), expect) << c << "," << y;
  }
}

// Each row holds 1000 + its index. The first window takes rows 1, 4, ..., 28,
// which are never removed; the slide adds rows 32, 35, ... and removes rows
// 2, 5, ..., of which 2..29 were never added (their counters go negative and
// are skipped by the search).
TEST_F(BackgroundTest, WindowRowsFollowTheirTwoGrids) {
  for (int32_t y = 0; y < STX_H; y++)
    for (int32_t x = 0; x < STX_W; x++) b.At(x, y) = uint16_t(1000 + y);

  // Highest row: 28 in the first window; until the first removal (block
  // row 32) the last row added, y + 30.
  Estimate(30, 100.0f);
  ASSERT_EQ(AisProcRsltUT, uint32_t(AIS_RSLT_CONTINUE));
  EXPECT_EQ(Est(639, 0), 1028);
  EXPECT_EQ(Est(639, 1), 1028);
  for (int32_t y = 2; y <= 29; y += 3)
    for (int32_t r = y; r <= y + 2; r++) ASSERT_EQ(Est(639, r), 1000 + y + 30) << r;

  // Lowest row: row 1 of the first window, never removed.
  std::fill(b.out.begin(), b.out.end(), kSentinel);
  Estimate(30, 1.0f);
  for (int32_t r = 0; r <= 958; r++) ASSERT_EQ(Est(639, r), 1001) << r;

  // Median. First window: 10 rows, target half of them: row 13. Interior
  // blocks from 59 on hold the ten first-window rows, the twenty rows
  // y - 27..y + 30 and, below zero, rows 2..29 (passed over): the ten
  // first-window rows are exactly half the count, so the median is row 28
  // all the way down, at the image edge (11 columns) as in the middle.
  std::fill(b.out.begin(), b.out.end(), kSentinel);
  Estimate(30, 50.0f);
  EXPECT_EQ(Est(639, 0), 1013);
  EXPECT_EQ(Est(639, 1), 1013);
  EXPECT_EQ(Est(0, 0), 1013);
  for (int32_t y = 59; y <= 926; y += 3) {
    ASSERT_EQ(Est(639, y), 1028) << y;
    ASSERT_EQ(Est(0, y), 1028) << y;
  }
  // Row 959 is never written.
  EXPECT_EQ(Est(639, 959), kSentinel);
}

// The estimate against a plain recount: for a few columns of blocks the
// windows are rebuilt here sample by sample, as the grid rules give them, and
// each block's value is taken with Stx_FindMedian's upward search.
TEST_F(BackgroundTest, EstimateMatchesAPlainRecountOfEveryWindow) {
  StxRng rng(5);
  for (uint16_t &v : b.in) {
    const uint64_t u = rng.Next();
    v = uint16_t(900 + u % 200);
    if ((u >> 32) % 500 == 0) v = 5000;  // over-range samples here and there
  }
  for (float percent : {50.0f, 30.0f}) {
    SCOPED_TRACE(percent);
    b.Attach();
    Estimate(30, percent);
    ASSERT_EQ(AisProcRsltUT, uint32_t(AIS_RSLT_CONTINUE));
    const std::vector<uint16_t> est = b.out;

    std::vector<int32_t> h(STX_HIST_BINS, 0);
    int32_t mn = 4095, mx = 0;
    for (int32_t c = 0; c <= 1278; c += 3)
      for (int32_t r = 0; r <= 957; r += 3) {
        const int32_t v = b.At(c, r);
        if (v > 4095) {
          h[4095]++;
        } else {
          h[size_t(v)]++;
          mn = std::min(mn, v);
          mx = std::max(mx, v);
        }
      }
    int32_t lo = mn, hi = mx;
    for (int32_t sum = h[size_t(lo)]; sum <= 272; sum += h[size_t(++lo)]) {}
    for (int32_t sum = h[size_t(hi)]; sum <= 272; sum += h[size_t(--hi)]) {}

    ImgHistPSD = h.data();
    auto clampAt = [&](int32_t c, int32_t r) { return std::clamp<int32_t>(b.At(c, r), lo, hi); };
    for (int32_t x : {0, 3, 30, 300, 639, 1248, 1275, 1278}) {
      std::fill(h.begin() + lo, h.begin() + hi + 1, 0);
      int32_t n = 0;
      std::vector<int32_t> cols;
      for (int32_t dx = -30; dx <= 30; dx += 3)
        if (x + dx >= 0 && x + dx <= 1278) cols.push_back(x + dx);
      for (int32_t c : cols)
        for (int32_t r = 1; r <= 30; r += 3) {
          h[size_t(clampAt(c, r))]++;
          n++;
        }
      uint16_t m = Stx_FindMedian(lo, hi, n, percent);
      for (int32_t r = 0; r <= 1; r++) ASSERT_EQ(est[size_t(r) * 1280 + size_t(x)], m) << x << "," << r;
      for (int32_t y = 2; y <= 956; y += 3) {
        for (int32_t c : cols) {
          if (y - 30 >= 0) {
            h[size_t(clampAt(c, y - 30))]--;
            n--;
          }
          if (y + 30 <= 958) {
            h[size_t(clampAt(c, y + 30))]++;
            n++;
          }
        }
        m = Stx_FindMedian(lo, hi, n, percent);
        for (int32_t r = y; r <= std::min(y + 2, 958); r++)
          for (int32_t c = x; c <= std::min(x + 2, 1278); c++)
            ASSERT_EQ(est[size_t(r) * 1280 + size_t(c)], m) << c << "," << r;
      }
    }
  }
}

// ---- Value bounds with too few samples --------------------------------------------
// Samples of 4095 or less are placed on the global grid (every third column
// and row); everything else is above 4095.
struct BoundsCase {
  const char *name;
  int n100;  // samples of value 100
  int n200;  // samples of value 200
  uint32_t code;
};

TEST_F(BackgroundTest, TooFewSamplesForTheBoundsEndWithDataRange) {
  const BoundsCase cases[] = {
      {"all above 4095", 0, 0, AIS_RSLT_DATARANGE}, {"272 samples: no upper bound", 272, 0, AIS_RSLT_DATARANGE},
      {"273 samples", 273, 0, AIS_RSLT_CONTINUE},   {"544 samples: lo above hi", 272, 272, AIS_RSLT_DATARANGE},
      {"545 samples", 273, 272, AIS_RSLT_CONTINUE},
  };
  for (const BoundsCase &c : cases) {
    SCOPED_TRACE(c.name);
    b.Fill(5000);
    std::fill(b.out.begin(), b.out.end(), kSentinel);
    int placed = 0;
    for (int32_t x = 0; x <= 1278 && placed < c.n100 + c.n200; x += 3)
      for (int32_t y = 0; y <= 957 && placed < c.n100 + c.n200; y += 3, placed++)
        b.At(x, y) = placed < c.n100 ? 100 : 200;
    AisProcRsltUT = AIS_RSLT_UNKNOWN;
    const std::string con = Estimate();
    EXPECT_EQ(AisProcRsltUT, c.code);
    if (c.code == AIS_RSLT_DATARANGE) {
      EXPECT_EQ(con, std::string(kEstLabel) + "\nERR: Image data out of range\n");
      EXPECT_EQ(Est(0, 0), kSentinel) << "nothing estimated";
    } else {
      EXPECT_EQ(con, StxBar(kEstLabel));
      // lo = hi = 100: every sample is clamped to 100.
      EXPECT_EQ(Est(0, 0), 100);
      EXPECT_EQ(Est(640, 480), 100);
    }
  }
}

TEST_F(BackgroundTest, PipelineReportsDataRangeAndKeepsThePlate) {
  b.Fill(5000);
  AisPlateCntUB = 5;
  const std::string con = Run();
  EXPECT_EQ(rc, uint32_t(AIS_RSLT_DATARANGE));
  EXPECT_EQ(AisProcRsltUT, uint32_t(AIS_RSLT_DATARANGE));
  EXPECT_EQ(AisPlateCntUB, 5u);
  EXPECT_EQ(con, std::string(kEstLabel) + "\nERR: Image data out of range\n");
}

// ---- Removal ----------------------------------------------------------------------------
struct SubCase {
  uint16_t raw, est, expect;
};

TEST_F(BackgroundTest, RemovalLimitsEveryResultToSixteenBits) {
  const SubCase cases[] = {
      {65535, 0, 65535}, {65500, 0, 65535}, {50, 200, 0}, {150, 200, 50},
      {7, 107, 0},       {8, 107, 1},       {0, 0, 100},  {1000, 1000, 100},
  };
  b.Fill(0);
  std::fill(b.out.begin(), b.out.end(), 0);
  int32_t x = 10;
  for (const SubCase &c : cases) {
    b.At(x, 20) = c.raw;
    b.Lab(x, 20) = c.est;
    x += 7;
  }
  b.At(1279, 20) = 1234;  // outside the working area: kept
  b.At(500, 959) = 4321;
  StxConsole([] { Stx_SubtractBackground(); });
  x = 10;
  for (const SubCase &c : cases) {
    EXPECT_EQ(b.At(x, 20), c.expect) << c.raw << " - " << c.est;
    x += 7;
  }
  EXPECT_EQ(b.At(1279, 20), 1234);
  EXPECT_EQ(b.At(500, 959), 4321);
}

// ---- Abort ---------------------------------------------------------------------------------
TEST_F(BackgroundTest, AbortEndsTheEstimationAfterTheCurrentColumnOfBlocks) {
  b.Fill(300);
  AisAbortProcessingB = 1;
  EXPECT_EQ(Estimate(), std::string(kEstLabel) + "\n") << "no marks, no \" Done.\"";
  EXPECT_EQ(AisProcRsltUT, uint32_t(AIS_RSLT_UNKNOWN));
  for (int32_t y : {0, 500, 958}) {
    EXPECT_EQ(Est(0, y), 300);
    EXPECT_EQ(Est(2, y), 300);
    EXPECT_EQ(Est(3, y), kSentinel);
  }
}

}  // namespace

namespace {

// The estimate as plainly defined: per column of blocks a fresh histogram of
// the clamped samples, the rows entering and leaving one at a time, and each
// block's value searched from lo on.
std::vector<uint16_t> ReferenceEstimate(const std::vector<uint16_t> &in, int32_t radius, float percent, int32_t lo,
                                        int32_t hi) {
  std::vector<uint16_t> est(in.size(), 0);
  std::vector<int32_t> h(4096);
  auto at = [&](int64_t c, int64_t r) {
    const int32_t v = in[size_t(r) * 1280 + size_t(c)];
    return v < lo ? lo : (v > hi ? hi : v);
  };
  for (int32_t x = 0; x <= 1278; x += 3) {
    std::fill(h.begin(), h.end(), 0);
    int64_t n = 0;
    int64_t c0 = int64_t(x) - radius;
    if (c0 < 0) c0 += 3 * ((-c0 + 2) / 3);
    const int64_t c1 = std::min<int64_t>(1278, int64_t(x) + radius);
    auto row = [&](int64_t r, int d) {
      for (int64_t c = c0; c <= c1; c += 3) {
        h[size_t(at(c, r))] += d;
        n += d;
      }
    };
    auto find = [&] {
      const double t = double(float(n) * percent / 100.0f);
      const int64_t target = std::isnan(t) ? 0 : int64_t(t);
      int64_t v = lo - 1, sum = 0;
      while (sum < target && v < hi) {
        ++v;
        sum += std::max(0, h[size_t(v)]);
      }
      return uint16_t(v);
    };
    auto put = [&](int32_t r0, int32_t r1, uint16_t m) {
      for (int32_t r = r0; r <= std::min(r1, 958); r++)
        for (int32_t c = x; c <= std::min(x + 2, 1278); c++) est[size_t(r) * 1280 + size_t(c)] = m;
    };
    for (int64_t r = 1; r <= radius && r <= 958; r += 3) row(r, 1);
    put(0, 2, find());
    for (int32_t y = 2; y <= 956; y += 3) {
      if (y - radius >= 0 && y - radius <= 958) row(y - radius, -1);
      if (y + radius >= 0 && y + radius <= 958) row(y + radius, 1);
      put(y, y + 2, find());
    }
  }
  return est;
}

// lo and hi as the estimate bounds them (the console does not show them):
// the trimmed ends of the global grid's histogram.
void Bounds(const std::vector<uint16_t> &in, int32_t *lo, int32_t *hi) {
  std::vector<int32_t> h(4096, 0);
  int32_t mn = 4095, mx = 0;
  for (int32_t r = 0; r <= 957; r += 3)
    for (int32_t c = 0; c <= 1278; c += 3) {
      const int32_t v = in[size_t(r) * 1280 + size_t(c)];
      if (v > 4095) {
        h[4095]++;
      } else {
        h[size_t(v)]++;
        mn = std::min(mn, v);
        mx = std::max(mx, v);
      }
    }
  int32_t sum = 0;
  for (*lo = mn; (sum += h[size_t(*lo)]) <= 272; ++*lo) {}
  sum = 0;
  for (*hi = mx; (sum += h[size_t(*hi)]) <= 272; --*hi) {}
}

int32_t gAbortColumn = -1;
void AbortAfterColumn(uint32_t stage, int32_t pos) {
  if (stage == STX_STAGE_BACKGROUND && pos == gAbortColumn) Stx_AbortProcessing();
}

}  // namespace

// The estimate takes its samples from a clamped plane and writes the blocks
// through a table, both inside the work frame: for every residue of the
// radius, small and huge radii and sky values beyond both bounds, the result
// is the plain definition's, and the frame's last column and row are kept.
TEST_F(BackgroundTest, EstimateEqualsThePlainDefinitionForEveryRadius) {
  StxRng rng(17);
  for (int32_t y = 0; y < 960; y++)
    for (int32_t x = 0; x < 1280; x++) {
      int32_t v = 300 + x / 8 + y / 16 + int32_t(rng.Next() % 40);
      const uint64_t k = rng.Next() % 1000;
      if (k == 0) v = 4000 + int32_t(rng.Next() % 60000);  // far above hi, 4096 and up included
      if (k == 1) v = int32_t(rng.Next() % 50);            // below lo
      b.At(x, y) = uint16_t(v);
    }
  int32_t lo = 0, hi = 0;
  Bounds(b.in, &lo, &hi);
  ASSERT_LT(lo, hi);
  for (int32_t radius : {30, 29, 31, 2, 0, 1000}) {
    SCOPED_TRACE(radius);
    std::fill(b.out.begin(), b.out.end(), kSentinel);
    const std::string con = Estimate(radius, radius == 29 ? 37.5f : 50.0f);
    EXPECT_EQ(con, StxBar(kEstLabel));
    const std::vector<uint16_t> want = ReferenceEstimate(b.in, radius, radius == 29 ? 37.5f : 50.0f, lo, hi);
    EXPECT_EQ(Mismatches(want), 0u);
    for (int32_t y = 0; y < 960; y++) ASSERT_EQ(Est(1279, y), kSentinel) << y;
    for (int32_t x = 0; x < 1280; x++) ASSERT_EQ(Est(x, 959), kSentinel) << x;
  }
}

// The same on skies of very different spans, which the estimate walks by
// rows of blocks or by columns of blocks depending on the span of lo..hi and
// the radius: a sky of a few values with lo = 0 (percentiles 0 and 100 find
// lo - 1 and the top), slopes just inside and well beyond the span of the
// rows of blocks, and a flat sky with a few brighter spots (nearly every
// sample in one counter) at the widest window whose sums the 16-bit counters
// hold (radius 152) and one beyond.
TEST_F(BackgroundTest, EstimateEqualsThePlainDefinitionOnNarrowWideAndFlatSkies) {
  struct Sky {
    const char *name;
    int32_t base, slopeDiv, noise;
    bool stars;                                   // else spots of base + 10
    std::vector<std::pair<int32_t, float>> runs;  // radius, percent
  };
  const Sky skies[] = {
      {"narrow", 0, 0, 5, true, {{1, 50.0f}, {30, 0.0f}, {30, 100.0f}, {152, 10.0f}}},
      {"slope inside", 200, 10, 16, true, {{3, 90.0f}, {30, 50.0f}, {100, 25.0f}}},
      {"slope beyond", 200, 3, 16, true, {{30, 50.0f}}},
      {"flat", 700, 0, 1, false, {{152, 50.0f}, {153, 50.0f}}},
  };
  StxRng rng(23);
  for (const Sky &sky : skies) {
    for (int32_t y = 0; y < 960; y++)
      for (int32_t x = 0; x < 1280; x++) {
        int32_t v =
            sky.base + (sky.slopeDiv > 0 ? (x + y) / sky.slopeDiv : 0) + int32_t(rng.Next() % uint64_t(sky.noise));
        if (rng.Next() % 500 == 0) v = sky.stars ? 4000 + int32_t(rng.Next() % 1000) : sky.base + 10;
        b.At(x, y) = uint16_t(v);
      }
    int32_t lo = 0, hi = 0;
    Bounds(b.in, &lo, &hi);
    for (const auto &run : sky.runs) {
      SCOPED_TRACE(std::string(sky.name) + " lo " + std::to_string(lo) + " hi " + std::to_string(hi) + " radius " +
                   std::to_string(run.first) + " percent " + std::to_string(run.second));
      std::fill(b.out.begin(), b.out.end(), kSentinel);
      EXPECT_EQ(Estimate(run.first, run.second), StxBar(kEstLabel));
      const std::vector<uint16_t> want = ReferenceEstimate(b.in, run.first, run.second, lo, hi);
      EXPECT_EQ(Mismatches(want), 0u);
      for (int32_t y = 0; y < 960; y++) ASSERT_EQ(Est(1279, y), kSentinel) << y;
      for (int32_t x = 0; x < 1280; x++) ASSERT_EQ(Est(x, 959), kSentinel) << x;
    }
  }
}

// The estimate takes one of several loop layouts by the span lo..hi and by
// the kernel level (stxkern.h): a dense and a sparse walk of rows of blocks,
// or the column walk (the board's level takes only that). At every level,
// on both sides of every span where the layout changes, the values are the
// plain definition's; a level the processor lacks is skipped, by name. The
// sky falls by the row (as a steep sky does, so that the top rows, which
// stay in every window, lie far from the rows that slide), and the global
// grid holds enough samples at lo and at hi to pin the span.
class BackgroundLevelTest : public BackgroundTest, public ::testing::WithParamInterface<int32_t> {
 protected:
  void SetUp() override {
    BackgroundTest::SetUp();
    if (Stx_SetVectorLevel(GetParam()) != GetParam()) {
      Stx_SetVectorLevel(STX_VECTORS_BEST);
      GTEST_SKIP() << "level " << Stx_LevelName(GetParam()) << ": not offered by this processor or build";
    }
  }
  void TearDown() override {
    Stx_SetVectorLevel(STX_VECTORS_BEST);
    BackgroundTest::TearDown();
  }
};

TEST_P(BackgroundLevelTest, EveryLayoutGivesThePlainDefinition) {
  constexpr int32_t kBase = 100;
  for (int32_t span : {32, 33, 130, 288, 289, 384, 385, 2048, 2049}) {
    StxRng rng(31 + uint64_t(span));
    for (int32_t y = 0; y < 960; y++)
      for (int32_t x = 0; x < 1280; x++) {
        const int32_t v = kBase + int32_t(int64_t(y) * (span - 1) / 959) + x / 160 + int32_t(rng.Next() % 9) - 4;
        b.At(x, y) = uint16_t(std::clamp(v, kBase, kBase + span - 1));
      }
    for (int32_t x = 0; x < 900; x += 3) {
      b.At(x, 0) = uint16_t(kBase);
      b.At(x, 3) = uint16_t(kBase + span - 1);
    }
    int32_t lo = 0, hi = 0;
    Bounds(b.in, &lo, &hi);
    ASSERT_EQ(lo, kBase);
    ASSERT_EQ(hi, kBase + span - 1);
    SCOPED_TRACE("span " + std::to_string(span));
    std::fill(b.out.begin(), b.out.end(), kSentinel);
    EXPECT_EQ(Estimate(), StxBar(kEstLabel));
    EXPECT_EQ(Mismatches(ReferenceEstimate(b.in, 30, 50.0f, lo, hi)), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, BackgroundLevelTest, STX_ALL_LEVELS, StxLevelParamName);

// An abort requested after a column of blocks (from the stage hook) leaves
// the estimate of every column done, and the last column and row alone.
TEST_F(BackgroundTest, AbortFromTheHookKeepsTheColumnsDone) {
  StxRng rng(4);
  for (uint16_t &v : b.in) v = uint16_t(500 + rng.Next() % 30);
  Estimate();
  const std::vector<uint16_t> full = b.out;
  std::fill(b.out.begin(), b.out.end(), kSentinel);
  gAbortColumn = 300;
  Stx_SetStageHook(AbortAfterColumn);
  const std::string con = Estimate();
  Stx_SetStageHook(nullptr);
  EXPECT_EQ(con.find(" Done."), std::string::npos);
  for (int32_t y = 0; y <= 958; y++)
    for (int32_t x = 0; x <= 302; x++) ASSERT_EQ(Est(x, y), full[size_t(y) * 1280 + size_t(x)]) << x << "," << y;
  for (int32_t y = 0; y < 960; y++) ASSERT_EQ(Est(1279, y), kSentinel) << y;
  for (int32_t x = 0; x < 1280; x++) ASSERT_EQ(Est(x, 959), kSentinel) << x;
}
