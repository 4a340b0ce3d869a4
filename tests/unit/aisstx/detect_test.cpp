// detect_test.cpp - sigma passes, threshold, region scan and region growing,
// attempts and their limits.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "stx_fixture.h"

namespace {

const char kFindLabel[] = "Finding Stars:            ";

class DetectTest : public StxTest {
 protected:
  void SetUp() override {
    StxTest::SetUp();
    b.Attach();
    AisProcRsltUT = AIS_RSLT_UNKNOWN;
  }
  std::string Extract() {
    return StxConsole([&] { found = Stx_ExtractStars(); });
  }
  // Calls fn(c, r, index) for every sample of the sigma grid, in the order
  // the passes take them (column by column).
  template <class F>
  static void ForSigmaGrid(F &&fn) {
    int32_t i = 0;
    for (int32_t c = 26; c <= 1253; c += 3)
      for (int32_t r = 19; r <= 958; r += 3) fn(c, r, i++);
  }
  // A sky whose sigma-grid samples alternate 0 and 16 down every column and
  // whose other pixels hold 8: every sum is exact, mean 8 and sigma 8 in
  // both passes, so thr2 = 8 + 8 k exactly.
  void ExactSky() {
    b.Fill(8);
    ForSigmaGrid([&](int32_t c, int32_t r, int32_t i) { b.At(c, r) = (i & 1) ? 16 : 0; });
  }
  // `count` single bright pixels, three apart, off the sigma grid.
  void Singles(int32_t count, uint16_t value = 1000) {
    int32_t placed = 0;
    for (int32_t x = 0; x <= 1278 && placed < count; x += 3)
      for (int32_t y = 0; y <= 957 && placed < count; y += 3, placed++) b.At(x, y) = value;
    ASSERT_EQ(placed, count);
  }
  int32_t found = -1;
};

std::vector<std::string> Lines(const std::string &text, const std::string &prefix) {
  std::vector<std::string> out;
  size_t p = 0;
  while (p < text.size()) {
    size_t e = text.find('\n', p);
    if (e == std::string::npos) e = text.size();
    const std::string line = text.substr(p, e - p);
    if (line.compare(0, prefix.size(), prefix) == 0) out.push_back(line);
    p = e + 1;
  }
  return out;
}

// ---- Thresholds ---------------------------------------------------------------------
struct AttemptCase {
  const char *name;
  int32_t regions;
  uint32_t code;
  std::vector<std::string> thresholds;  // "Threshold: " lines of the scans
};

TEST_F(DetectTest, RegionCountsDecideTheAttemptsAndTheirMultipliers) {
  const AttemptCase cases[] = {
      {"7: too few", 7, AIS_RSLT_NOSIGMA, {"34.0", "30.0", "26.0", "22.0", "18.0"}},
      {"8: accepted", 8, AIS_RSLT_CONTINUE, {"34.0"}},
      {"25000: accepted", 25000, AIS_RSLT_CONTINUE, {"34.0"}},
      {"25001: too many", 25001, AIS_RSLT_NOSIGMA, {"34.0", "44.0", "54.0", "64.0", "74.0"}},
  };
  for (const AttemptCase &c : cases) {
    SCOPED_TRACE(c.name);
    ExactSky();
    Singles(c.regions);
    AisProcRsltUT = AIS_RSLT_UNKNOWN;
    const std::string con = Extract();
    EXPECT_EQ(AisProcRsltUT, c.code);
    EXPECT_EQ(found, 0) << "single pixels make no stars";
    std::vector<std::string> expect;
    for (const std::string &t : c.thresholds) expect.push_back("Threshold: " + t);
    EXPECT_EQ(Lines(con, "Threshold: "), expect);
    EXPECT_EQ(StxCount(con, "Average: 8.0  Sigma: 8.0  Threshold: 32.0\n"), c.thresholds.size());
    EXPECT_EQ(StxCount(con, "  Num Regions: " + std::to_string(c.regions) + "\n"), c.thresholds.size());
    EXPECT_EQ(StxCount(con, "Creating Star List:"), c.code == AIS_RSLT_CONTINUE ? 1u : 0u);
  }
}

TEST_F(DetectTest, QuietFrameUsesFourAboveTheMeanWhateverTheMultiplier) {
  b.Fill(0);
  const std::string con = Extract();
  EXPECT_EQ(AisProcRsltUT, uint32_t(AIS_RSLT_NOSIGMA));
  EXPECT_EQ(StxCount(con, "Average: 0.0  Sigma: 0.0  Threshold: 4.0\n"), 5u);
  EXPECT_EQ(StxCount(con, "Threshold: 4.0\n************************ Done.\n  Num Regions: 0\n"), 5u);
}

// Frames found offline for an exact threshold: the first sample (65535) is
// above the first-pass threshold, then `m` samples of `w`, then zeros. Their
// second pass, in single precision in this order, gives thr2 = 700.0 exactly
// for w = 810, m = 8330, and 700.0038 for w = 701, m = 11101 (printed as
// 700.0, yet above the limit).
struct LimitCase {
  const char *name;
  uint16_t w;
  int32_t m;
  const char *secondPass;
  uint32_t code;
};

TEST_F(DetectTest, ThresholdOfSevenHundredIsTheLastAccepted) {
  const LimitCase cases[] = {
      {"700.0", 810, 8330, "Average: 52.4  Sigma: 199.3  Threshold: 700.0\n", AIS_RSLT_CONTINUE},
      {"700.0038", 701, 11101, "Average: 60.4  Sigma: 196.8  Threshold: 700.0\n", AIS_RSLT_THRESHRANGE},
  };
  for (const LimitCase &c : cases) {
    SCOPED_TRACE(c.name);
    b.Fill(0);
    ForSigmaGrid([&](int32_t x, int32_t y, int32_t i) {
      if (i == 0)
        b.At(x, y) = 65535;
      else if (i <= c.m)
        b.At(x, y) = c.w;
    });
    AisProcRsltUT = AIS_RSLT_UNKNOWN;
    const std::string con = Extract();
    EXPECT_EQ(AisProcRsltUT, c.code);
    EXPECT_EQ(found, 0);
    EXPECT_EQ(StxCount(con, c.secondPass), 1u) << con;
    if (c.code == AIS_RSLT_CONTINUE) {
      EXPECT_EQ(StxCount(con, std::string(kFindLabel) + "\nThreshold: 700.0\n"), 1u);
      EXPECT_EQ(StxCount(con, "  Num Regions: " + std::to_string(c.m + 1) + "\n"), 1u);
    } else {
      // The lines of the sigma passes are the last ones.
      EXPECT_EQ(con.substr(con.size() - strlen(c.secondPass)), c.secondPass);
    }
  }
}

// Both passes sum column by column. Here the order shows in the printed
// figures: column 26 holds 60000s (above the first threshold), columns 29 to
// 59 hold 5000s, every other sample 1. Taken column by column the large
// samples come first and lift the sums past 2^24, where every later 1 is
// rounded away; taken row by row most of the 1s would count.
std::string SigmaLines(const StxRunBuffers &b, bool byColumn) {
  auto at = [&](int32_t c, int32_t r) { return float(b.in[size_t(r) * 1280 + size_t(c)]); };
  float s1 = 0, q1 = 0, s2 = 0, q2 = 0;
  int32_t taken = 0;
  auto pass = [&](auto &&take) {
    if (byColumn) {
      for (int32_t c = 26; c <= 1253; c += 3)
        for (int32_t r = 19; r <= 958; r += 3) take(at(c, r));
    } else {
      for (int32_t r = 19; r <= 958; r += 3)
        for (int32_t c = 26; c <= 1253; c += 3) take(at(c, r));
    }
  };
  pass([&](float v) {
    s1 += v;
    q1 += v * v;
  });
  const float m1 = s1 / 128740.0f, sg1 = std::sqrt(q1 / 128740.0f - m1 * m1), t1 = m1 + sg1 * 3.0f;
  pass([&](float v) {
    if (v <= t1) {
      s2 += v;
      q2 += v * v;
      taken++;
    }
  });
  const float m2 = s2 / float(taken), sg2 = std::sqrt(q2 / float(taken) - m2 * m2);
  const float t2 = sg2 < 1.0f ? m2 + 4.0f : m2 + 3.25f * sg2;
  char text[256];
  snprintf(text, sizeof text,
           "Average: %1.1f  Sigma: %1.1f  Threshold: %1.1f\n"
           "Average: %1.1f  Sigma: %1.1f  Threshold: %1.1f\n",
           double(m1), double(sg1), double(t1), double(m2), double(sg2), double(t2));
  return text;
}

TEST_F(DetectTest, SigmaPassesSumColumnByColumn) {
  b.Fill(0);
  ForSigmaGrid([&](int32_t c, int32_t r, int32_t) { b.At(c, r) = c == 26 ? 60000 : (c <= 59 ? 5000 : 1); });
  const std::string expect = SigmaLines(b, true);
  ASSERT_NE(expect, SigmaLines(b, false)) << "the frame tells the orders apart";
  const std::string con = Extract();
  std::vector<std::string> lines = Lines(con, "Average: ");
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0] + "\n" + lines[1] + "\n", expect);
}

// ---- Region growing -------------------------------------------------------------------
struct ShapeCase {
  const char *name;
  std::vector<std::pair<int32_t, int32_t>> pixels;
  int32_t regions;
};

TEST_F(DetectTest, RegionsAreEightConnected) {
  const ShapeCase cases[] = {
      {"corner", {{500, 100}, {501, 101}}, 1},
      {"other corner", {{500, 101}, {501, 100}}, 1},
      {"side by side", {{500, 100}, {501, 100}}, 1},
      {"gap in a row", {{500, 100}, {502, 100}}, 2},
      {"gap in a column", {{500, 100}, {500, 102}}, 2},
      {"knight's move", {{500, 100}, {501, 102}}, 2},
      {"single", {{500, 100}}, 1},
      {"U shape", {{500, 100}, {500, 101}, {501, 102}, {502, 101}, {502, 100}}, 1},
  };
  AisQaTestB = 1;  // every attempt accepted; thr2 = 4.0 on this dark frame
  for (const ShapeCase &c : cases) {
    SCOPED_TRACE(c.name);
    b.Fill(0);
    for (auto [x, y] : c.pixels) b.At(x, y) = 1000;
    const std::string con = Extract();
    EXPECT_EQ(StxCount(con, "\nThreshold: 4.0\n"), 1u);
    EXPECT_EQ(StxCount(con, "  Num Regions: " + std::to_string(c.regions) + "\n"), 1u);
    if (c.regions == 1) {
      for (auto [x, y] : c.pixels) EXPECT_EQ(b.Lab(x, y), 1) << x << "," << y;
    }
  }
}

struct LineCase {
  int32_t length;  // columns of a one-row line from column 200
  int32_t regions;
};

TEST_F(DetectTest, OneSearchWorksAtMostAHundredInvocations) {
  // Each invocation labels one column of the line; the 101st returns at
  // once and the rest of the line starts a region of its own.
  const LineCase cases[] = {{100, 1}, {101, 2}, {150, 2}, {250, 3}};
  AisQaTestB = 1;
  for (const LineCase &c : cases) {
    SCOPED_TRACE(c.length);
    b.Fill(0);
    for (int32_t x = 200; x < 200 + c.length; x++) b.At(x, 300) = 1000;
    const std::string con = Extract();
    EXPECT_EQ(StxCount(con, "  Num Regions: " + std::to_string(c.regions) + "\n"), 1u);
    for (int32_t x = 200; x < 200 + c.length; x++) ASSERT_EQ(b.Lab(x, 300), 1 + (x - 200) / 100) << x;
  }
}

TEST_F(DetectTest, StxFindRegionLabelsOneRegionFromItsSeed) {
  b.Fill(0);
  std::fill(b.out.begin(), b.out.end(), 0);
  // A zig-zag over three columns plus a separate pixel.
  for (int32_t y = 50; y <= 60; y++) b.At(400, y) = 500;
  b.At(401, 61) = 500;
  for (int32_t y = 40; y <= 62; y++) b.At(402, y) = 500;
  b.At(404, 50) = 500;
  int32_t counter = 0;
  Stx_FindRegion(400, 55, 100.0f, 9, &counter);
  EXPECT_EQ(counter, 3) << "one invocation per vertical run";
  for (int32_t y = 50; y <= 60; y++) EXPECT_EQ(b.Lab(400, y), 9);
  EXPECT_EQ(b.Lab(401, 61), 9);
  for (int32_t y = 40; y <= 62; y++) EXPECT_EQ(b.Lab(402, y), 9);
  EXPECT_EQ(b.Lab(404, 50), 0);
  EXPECT_EQ(b.Lab(400, 49), 0);
  // RegionTest: at or below the truncated threshold, or labelled: 1.
  b.At(10, 10) = 100;
  b.At(11, 10) = 101;
  EXPECT_EQ(RegionTest(10, 10, 100.9f), 1);
  EXPECT_EQ(RegionTest(11, 10, 100.9f), 0);
  EXPECT_EQ(RegionTest(400, 55, 100.0f), 1);
  EXPECT_EQ(RegionTest(-1, 10, 0.0f), 1);
  EXPECT_EQ(RegionTest(1280, 10, 0.0f), 1);
  EXPECT_EQ(RegionTest(10, 960, 0.0f), 1);
}

TEST_F(DetectTest, GrowingReachesTheLastColumnAndRowFromAClearedMap) {
  AisQaTestB = 1;
  b.Fill(0);
  // Whatever the work frame held before the run, column 1279 and row 959
  // start unlabelled.
  std::fill(b.out.begin(), b.out.end(), 0x7777);
  b.At(600, 958) = 1000;  // region 1, reaching row 959 through a neighbour
  b.At(601, 959) = 1000;
  for (int32_t y = 950; y <= 959; y++) b.At(800, y) = 1000;  // region 2
  b.At(700, 959) = 1000;                                     // only in row 959: never a seed
  b.At(1278, 500) = 1000;                                    // region 3, reaching column 1279
  b.At(1279, 500) = 1000;
  b.At(1279, 501) = 1000;
  const std::string con = Extract();
  EXPECT_EQ(StxCount(con, "  Num Regions: 3\n"), 1u);
  EXPECT_EQ(b.Lab(600, 958), 1);
  EXPECT_EQ(b.Lab(601, 959), 1);
  // The downward run of column 800 stops at row 958; no neighbour leads back
  // into (800, 959).
  EXPECT_EQ(b.Lab(800, 958), 2);
  EXPECT_EQ(b.Lab(800, 959), 0);
  EXPECT_EQ(b.Lab(700, 959), 0);
  EXPECT_EQ(b.Lab(1278, 500), 3);
  EXPECT_EQ(b.Lab(1279, 500), 3);
  EXPECT_EQ(b.Lab(1279, 501), 3);
  EXPECT_EQ(b.Lab(1279, 100), 0);
  EXPECT_EQ(b.Lab(10, 959), 0);

  // With a neighbour in row 959 the bottom pixel of column 800 is reached
  // from there.
  b.At(801, 959) = 1000;
  Extract();
  EXPECT_EQ(b.Lab(800, 959), 2);
  EXPECT_EQ(b.Lab(801, 959), 2);
}

// The scan visits only the rows of each column that hold a pixel above the
// seed threshold; it must find the regions of the plain walk down every
// column with the single-precision test v > thr2. Thresholds at the edges of
// the integer form of that test (negative: every pixel; 65535 and above:
// none; just below and at an integer), seeds in the first and last row and
// column of the working area and pixels in row 959 and column 1279, which
// are never seeds.
TEST_F(DetectTest, ScanFindsTheRegionsOfThePlainColumnWalk) {
  const float thresholds[] = {-0.5f,    0.0f,     998.999939f, 999.0f,   999.5f,   1000.0f, 32766.0f,
                              32767.0f, 32768.0f, 65534.0f,    65534.5f, 65535.0f, 70000.0f};
  std::vector<uint16_t> want(b.out.size());
  for (const float thr : thresholds) {
    SCOPED_TRACE(thr);
    b.Fill(0);
    const struct {
      int32_t x, y;
      uint16_t v;
    } px[] = {
        {0, 0, 1000},
        {1278, 0, 999},
        {0, 958, 1000},
        {1278, 958, 1001},
        {640, 0, 65535},
        {641, 958, 65534},
        {300, 959, 65535},
        {1279, 300, 65535},
        {700, 400, 1000},
        {700, 401, 999},
        {700, 900, 65535},
        {5, 5, 1},
        {6, 6, 2},
        // Both halves of a 32-bit word and every place in a group of eight
        // columns, at the top-bit edge of the 16-bit range.
        {900, 100, 32767},
        {901, 102, 32768},
        {1271, 200, 32767},
        {1272, 202, 32769},
        {1277, 204, 32768},
    };
    for (const auto &q : px) b.At(q.x, q.y) = q.v;
    // The plain walk, with the region growing of the module.
    std::fill(b.out.begin(), b.out.end(), 0);
    int32_t regions = 0;
    for (int32_t x = 0; x <= 1278; x++)
      for (int32_t y = 0; y <= 958; y++)
        if (float(b.At(x, y)) > thr && b.Lab(x, y) == 0) {
          int32_t counter = 0;
          regions++;
          Stx_FindRegion(x, y, thr, regions > 0xFFFF ? uint16_t(0xFFFF) : uint16_t(regions), &counter);
        }
    want.assign(b.out.begin(), b.out.end());
    std::fill(b.out.begin(), b.out.end(), 0x5555);
    int32_t got = 0;
    const std::string con = StxConsole([&] { got = Stx_FindStars(thr); });
    EXPECT_EQ(StxCount(con, "  Num Regions: " + std::to_string(regions) + "\n"), 1u);
    EXPECT_EQ(got, regions > 25000 ? -1 : regions);
    EXPECT_TRUE(want == std::vector<uint16_t>(b.out.begin(), b.out.end()));
  }
}

TEST_F(DetectTest, RegionsBeyondTheLabelRangeShareTheLastLabel) {
  // 207 x 320 = 66,240 single pixels, then a three-pixel star as region
  // 66,241. Labels wrapping to 16 bits would give the star label 705, the
  // label of a single pixel, and make a four-pixel star of them.
  AisQaTestB = 1;
  b.Fill(0);
  for (int32_t x = 0; x <= 618; x += 3)
    for (int32_t y = 0; y <= 957; y += 3) b.At(x, y) = 1000;
  for (int32_t y = 500; y <= 502; y++) b.At(700, y) = 1000;
  const std::string con = Extract();
  EXPECT_EQ(StxCount(con, "  Num Regions: 66241\n"), 1u);
  EXPECT_EQ(AisProcRsltUT, uint32_t(AIS_RSLT_CONTINUE)) << "QA mode accepts any count";
  EXPECT_EQ(b.Lab(0, 0), 1);
  EXPECT_EQ(b.Lab(3, 0), 321);
  for (int32_t y = 500; y <= 502; y++) EXPECT_EQ(b.Lab(700, y), 0xFFFF);
  EXPECT_EQ(StxCount(con, "  Initial Stars: 0\n"), 1u);
  EXPECT_EQ(found, 0);
}

// ---- QA mode and negative variance -----------------------------------------------------
TEST_F(DetectTest, QaModeAcceptsTheFirstAttemptWithNoRegion) {
  AisQaTestB = 1;
  b.Fill(0);
  const std::string con = Extract();
  EXPECT_EQ(con, StxBar("First Pass Sigma:         ") + "Average: 0.0  Sigma: 0.0  Threshold: 0.0\n" +
                     StxBar("Second Pass Sigma         ") + "Average: 0.0  Sigma: 0.0  Threshold: 4.0\n" + kFindLabel +
                     "\nThreshold: 4.0\n" + std::string(24, '*') + " Done.\n  Num Regions: 0\n" +
                     "Creating Star List:       \nStep 1...\nStep 2...\nStep 3...\n" + std::string(24, '*') +
                     " Done.\n  Initial Stars: 0\n  Culling one-pixel stars: 0\n"
                     "  Final Plate Star Count (n < 100 ) : 0\n");
  EXPECT_EQ(AisProcRsltUT, uint32_t(AIS_RSLT_CONTINUE));
  EXPECT_EQ(found, 0);
}

TEST_F(DetectTest, NegativeVarianceGivesNoThresholdAndNoRegion) {
  // All samples 100: sq / n - mean^2 comes out about -12.7 in single
  // precision. sigma1 and thr1 are not numbers, the second pass takes no
  // sample, and every attempt finds nothing.
  b.Fill(100);
  b.At(500, 500) = 3000;  // off the grid; would be a region under any real threshold
  const std::string con = Extract();
  EXPECT_EQ(AisProcRsltUT, uint32_t(AIS_RSLT_NOSIGMA));
  EXPECT_EQ(StxCount(con, "Average: 100.0  Sigma: nan  Threshold: nan\n"), 5u);
  EXPECT_EQ(StxCount(con, "Average: nan  Sigma: nan  Threshold: nan\n"), 5u);
  EXPECT_EQ(StxCount(con, "Threshold: nan\n************************ Done.\n  Num Regions: 0\n"), 5u);
  EXPECT_EQ(StxCount(con, "-nan"), 0u);
}

// ---- Abort ------------------------------------------------------------------------------------
TEST_F(DetectTest, AbortIsSeenAfterTheNextRegionSearch) {
  AisQaTestB = 1;
  b.Fill(0);
  b.At(200, 100) = 1000;
  b.At(300, 100) = 1000;
  AisAbortProcessingB = 1;
  const std::string con = Extract();
  EXPECT_EQ(found, 0);
  EXPECT_EQ(AisProcRsltUT, uint32_t(AIS_RSLT_UNKNOWN)) << "left as it was";
  EXPECT_EQ(b.Lab(200, 100), 1);
  EXPECT_EQ(b.Lab(300, 100), 0) << "the scan stopped after the first search";
  EXPECT_EQ(StxCount(con, "Num Regions"), 0u);
  EXPECT_EQ(StxCount(con, "Creating Star List"), 0u);
}

TEST_F(DetectTest, AbortIsSeenOnceMoreAfterTheScan) {
  AisQaTestB = 1;
  b.Fill(0);
  AisAbortProcessingB = 1;
  const std::string con = Extract();
  EXPECT_EQ(found, 0);
  EXPECT_EQ(AisProcRsltUT, uint32_t(AIS_RSLT_UNKNOWN));
  EXPECT_EQ(StxCount(con, " Done.\n  Num Regions: 0\n"), 1u);
  EXPECT_EQ(StxCount(con, "Creating Star List"), 0u);
}

}  // namespace

namespace {

int gFindCalls = 0;
int gAbortOnCall = -1;
void AbortOnFindColumn(uint32_t stage, int32_t pos) {
  if (stage == STX_STAGE_FINDSTARS && pos == 300 && ++gFindCalls == gAbortOnCall) Stx_AbortProcessing();
}

}  // namespace

// On a quiet sky every attempt has the same threshold (the mean + 4), so the
// later attempts replay the first scan instead of scanning again: the same
// console and label map, and an abort from the hook is seen where a scan
// sees it, after the next region's search.
TEST_F(DetectTest, AttemptsAtTheSameThresholdReplayTheScan) {
  b.Fill(0);
  for (int32_t x : {100, 500, 900}) b.At(x, 300) = 10;  // three regions of one pixel, off the sigma grid
  const std::string con = Extract();
  EXPECT_EQ(AisProcRsltUT, uint32_t(AIS_RSLT_NOSIGMA));
  const std::string scan =
      std::string(kFindLabel) + "\nThreshold: 4.0\n" + std::string(24, '*') + " Done.\n  Num Regions: 3\n";
  EXPECT_EQ(StxCount(con, scan), 5u) << con;
  EXPECT_EQ(b.Lab(100, 300), 1);
  EXPECT_EQ(b.Lab(500, 300), 2);
  EXPECT_EQ(b.Lab(900, 300), 3);
  size_t labelled = 0;
  for (uint16_t l : b.out) labelled += l != 0;
  EXPECT_EQ(labelled, 3u);

  // An abort requested after column 300 of the third attempt (a replay) is
  // seen after the region search in column 500: the bar stops at column 499.
  for (int call : {1, 3}) {
    SCOPED_TRACE(call);
    gFindCalls = 0;
    gAbortOnCall = call;
    Stx_Init();
    Stx_SetStageHook(AbortOnFindColumn);
    const std::string cut = Extract();
    Stx_SetStageHook(nullptr);
    EXPECT_EQ(found, 0);
    EXPECT_EQ(StxCount(cut, "  Num Regions: 3\n"), size_t(call - 1));
    const std::string tail = std::string(kFindLabel) + "\nThreshold: 4.0\n" + std::string(9, '*');
    ASSERT_GE(cut.size(), tail.size());
    EXPECT_EQ(cut.substr(cut.size() - tail.size()), tail) << cut.substr(cut.size() - 200);
  }
}

namespace {

// Within a detection the star list visits only the scan's candidates (the
// pixels above the threshold, found in bands of 16 rows of a column, with
// the rows of each band as the scan saw them while there is room for them,
// else every row of the set bands). It must give what the walk over the
// whole label map gives: the same records, the same console. Stars across
// band edges and in the last rows and column; single pixels in so many
// bands that the rows' room overflows, and in few.
TEST_F(DetectTest, StarListOfTheCandidatesIsThatOfTheWholeMap) {
  for (const int32_t bandStep : {30, 2}) {
    SCOPED_TRACE(bandStep);
    ExactSky();  // thr2 = 8 + 8 * 3.25 = 34
    // Single pixels off the sigma grid, in every third column, one per
    // `bandStep` bands: 427 * 2 or 427 * 30 = 12,810 of them.
    int32_t singles = 0;
    for (int32_t x = 0; x <= 1278; x += 3)
      for (int32_t band = 0; band < 60; band += bandStep, singles++) b.At(x, 16 * band + 5) = 500;
    // Stars of 3 x 3 pixels across rows 15 / 16, 943 / 944, in rows 956 to
    // 958, and one reaching into column 1279 and row 959 (which take no part).
    const int32_t stars[][2] = {{101, 14}, {400, 942}, {700, 956}, {1277, 957}, {35, 500}, {1000, 31}};
    uint16_t v = 600;
    for (const auto &s : stars)
      for (int32_t dx = 0; dx < 3; dx++)
        for (int32_t dy = 0; dy < 3; dy++) b.At(s[0] + dx, s[1] + dy) = v += 7;
    const std::string con = Extract();
    ASSERT_EQ(AisProcRsltUT, uint32_t(AIS_RSLT_CONTINUE));
    ASSERT_NE(con.find("  Num Regions: " + std::to_string(singles + 6) + "\n"), std::string::npos);
    std::vector<StarRec> list(StarList, StarList + STX_STARS_MAX);
    const int32_t plate = found;
    int32_t count = -1;
    const float background = Stx_SigmaStats().mean2;
    const std::string again = StxConsole([&] { Stx_CreateStarList(&count, background); });
    EXPECT_EQ(count, plate);
    EXPECT_NE(con.find(again), std::string::npos) << again;
    EXPECT_EQ(memcmp(list.data(), StarList, sizeof(StarRec) * STX_STARS_MAX), 0);
    EXPECT_NE(again.find("  Initial Stars: 6\n"), std::string::npos) << again;
  }
}

}  // namespace
