// focus_test.cpp - the focus box around star 1, R1 and R2, the verdict and
// the results kept for the bus.
#include <cmath>
#include <limits>
#include <vector>

#include "stx_fixture.h"

namespace {

// Runs the focus evaluation on a hand-written star record and small painted pixel boxes, then
// compares the console text, the verdict and the stored figures with values worked out by hand.
// SetUp leaves a black frame with one star at (100, 200). A test then paints pixels, sets the
// limits through Params and calls Eval, which captures the printout and keeps the verdict in
// `pass`. Inputs and results travel through globals, so the frame, the star and the limits must be
// in place before Eval. The last test bypasses these globals and calls the box statistics
// directly.
class FocusTest : public StxTest {
 protected:
  void SetUp() override {
    StxTest::SetUp();
    b.Fill(0);
    b.Attach();
    // The evaluation looks at this count before the star record; with 0 it prints one line and
    // stops, as NoStarOfThisRunLeavesNoFigures shows.
    AisPlateCntUB = 1;
    Star(100.0f, 200.0f, 12, 500.0f);
  }
  // Clears the whole record first, so fields not set here are zero and nothing carries over when a
  // test calls this again in a loop.
  static void Star(float x, float y, int32_t n, float total) {
    StarList[1] = StarRec{};
    StarList[1].x = x;
    StarList[1].y = y;
    StarList[1].n = n;
    StarList[1].total = total;
  }
  // The 4 x 4 box of a star at (100, 200) with AisBoxUT 2: columns 98..101,
  // rows 198..201, given row by row.
  void Box(const uint16_t (&v)[4][4]) {
    // The star's own pixel (100, 200) is v[2][2], so the four centre pixels are the lower right
    // quarter of the array, not its middle.
    for (int32_t r = 0; r < 4; r++)
      for (int32_t c = 0; c < 4; c++) b.At(98 + c, 198 + r) = v[r][c];
  }
  // The limits are in scaled units: r1 and r2 in tenths, nmin, nmax and tmax in hundreds. For
  // example, r2 = 10 is printed as R2=1.0, nmax = 1 as NMax=100 and tmax = 5 as TMax=500.
  void Params(uint32_t box, uint32_t radius, uint32_t r1, uint32_t r2, uint32_t nmin, uint32_t nmax, uint32_t tmax) {
    AisBoxUT = box;
    AisRadiusUT = radius;
    AisR1UT = r1;
    AisR2UT = r2;
    AisNMinUT = nmin;
    AisNMaxUT = nmax;
    AisTMaxUT = tmax;
  }
  std::string Eval() {
    return StxConsole([&] { pass = Stx_EvalStar(); });
  }
  // Starts at -1, which is neither verdict, so a check made without a preceding Eval fails.
  int pass = -1;
};

TEST_F(FocusTest, BoxSpansBColumnsLeftOfTheCentreAndTheDiscHoldsFourPixels) {
  // Twelve 10s and four 40s: the box sum is 120 + 160 = 280 over 16 pixels, average 17.5. The
  // centre is 160 / 4 = 40, so R1 = 40 / 17.5 = 2.29 and R2 = peak / centre = 1.0.
  const uint16_t v[4][4] = {{10, 10, 10, 10}, {10, 10, 10, 10}, {10, 10, 40, 40}, {10, 10, 40, 40}};
  Box(v);
  // One pixel beyond each edge of the box. Reading any of them would raise the peak above 40 and
  // the sum above 280.
  b.At(97, 200) = 999;  // just outside the box
  b.At(102, 200) = 999;
  b.At(100, 197) = 999;
  b.At(100, 202) = 999;
  Params(2, 5, 0, 10, 0, 1, 5);
  const std::string con = Eval();
  EXPECT_EQ(con,
            "Box=2, Readius=5\n"
            "Center: 100.5,200.5  Radius: 5  BoxSz: 2\n"
            "       [098][099][100][101]\n"
            "[198]  00A  00A  00A  00A  \n"
            "[199]  00A  00A  00A  00A  \n"
            "[200]  00A  00A  028  028  \n"
            "[201]  00A  00A  028  028  \n"
            "Average: 17.5  AvgAccum: 280.0  AvgCnt: 16.0  Center: 40.0  CtrAccum 160.0  CtrCnt 4.0\n"
            "TMin=3000.0, TMax=5000.0, R1=0.0, R2=1.0, NMin=0, NMax=100, TMax=500\n"
            "Peak=40.0 R1=2.3 R2=1.0 N=12\n"
            "N=12  T=500.0  P=40  R1=2.3  R2=1.0\n");
  EXPECT_EQ(pass, 1);
  EXPECT_EQ(mFocx, 100.5);
  EXPECT_EQ(mFocy, 200.5);
  EXPECT_DOUBLE_EQ(mR1Current, 40.0 / 17.5);
  EXPECT_EQ(mR2Current, 1.0);
  // 2.29 is printed rounded as 2.3 but stored as 22, because the stored tenths are cut off, not
  // rounded.
  EXPECT_EQ(AisR1ResultUT, 22u);
  EXPECT_EQ(AisR2ResultUT, 10u);
}

// Centre 100 x 4, the rest adding up to 400: Average 50, Center 100, so
// R1 = 2.0 and R2 = 1.0 exactly.
struct VerdictCase {
  const char *name;
  // Limits in the units of Params: 19 means 1.9, nmin 3 means 300, tmax 25 means 2500.
  uint32_t r1, r2, nmin, nmax, tmax;
  int32_t n;
  float total;
  const char *tail;  // printed after "P=100  "
  int pass;
};

TEST_F(FocusTest, VerdictAtEachLimit) {
  const uint16_t v[4][4] = {{25, 25, 25, 25}, {25, 50, 50, 25}, {25, 50, 100, 100}, {25, 50, 100, 100}};
  // R1 must exceed its limit, while R2, N and T may equal theirs. The tails also show the order of
  // the checks: a failed R1 ends the output before N is judged, and a failed N ends it before R2
  // is printed.
  const VerdictCase cases[] = {
      {"R1 equal to its limit fails", 20, 10, 3, 3, 25, 300, 2500.0f, "R1=2.0\nR1 is below threshold.\n", 0},
      {"everything at its limit passes", 19, 10, 3, 3, 25, 300, 2500.0f, "R1=2.0  R2=1.0\n", 1},
      {"N below NMin", 19, 10, 3, 3, 25, 299, 2500.0f,
       "R1=2.0  \nN is less than threshold.\rFinal focus test failed.\n", 0},
      {"N above NMax", 19, 10, 3, 3, 25, 301, 2500.0f,
       "R1=2.0  \nN is greater than threshold.\rFinal focus test failed.\n"
       "Final focus test failed. Refocus.\n",
       0},
      {"R2 below its limit", 19, 11, 3, 3, 25, 300, 2500.0f, "R1=2.0  R2=1.0\nT is less than threshold.\n", 0},
      {"T above TMax", 19, 10, 3, 3, 25, 300, 2500.5f, "R1=2.0  R2=1.0\nT is greater than threshold.\n", 0},
  };
  Box(v);
  for (const VerdictCase &c : cases) {
    SCOPED_TRACE(c.name);
    Params(2, 5, c.r1, c.r2, c.nmin, c.nmax, c.tmax);
    Star(100.0f, 200.0f, c.n, c.total);
    const std::string con = Eval();
    const std::string tail = "P=100  " + std::string(c.tail);
    ASSERT_GE(con.size(), tail.size());
    // Comparing the end of the output, not searching inside it, also proves that no further
    // message follows the expected one.
    EXPECT_EQ(con.substr(con.size() - tail.size()), tail);
    EXPECT_EQ(StxCount(con, "Average: 50.0  AvgAccum: 800.0  AvgCnt: 16.0  Center: 100.0"), 1u);
    EXPECT_EQ(pass, c.pass);
    // The stored figures are the same in each case, so they are kept even when the verdict is a
    // failure.
    EXPECT_EQ(AisR1ResultUT, 20u);
    EXPECT_EQ(AisR2ResultUT, 10u);
  }
}

TEST_F(FocusTest, ResultsAreTruncatedTenths) {
  // Centre {199, 1, 100, 100}: Center 100, peak 199, R2 = 1.99. The other
  // twelve add up to 275: Average 675 / 16, R1 = 2.370...
  const uint16_t v[4][4] = {{23, 23, 23, 23}, {23, 23, 23, 23}, {23, 23, 199, 1}, {22, 23, 100, 100}};
  Box(v);
  Params(2, 5, 0, 0, 0, 0, 0);
  Eval();
  EXPECT_DOUBLE_EQ(mR1Current, 1600.0 / 675.0);
  EXPECT_DOUBLE_EQ(mR2Current, 1.99);
  EXPECT_EQ(AisR1ResultUT, 23u);
  EXPECT_EQ(AisR2ResultUT, 19u);
}

TEST_F(FocusTest, AllParametersZeroGiveAnEmptyBoxAndNotANumber) {
  b.Fill(300);
  // Params is not called, so this relies on the limits being zero after SetUp. A half-width of 0
  // leaves no columns or rows, and the bright frame adds nothing to the sums.
  const std::string con = Eval();
  EXPECT_EQ(con,
            "Box=0, Readius=0\n"
            "Center: 100.5,200.5  Radius: 0  BoxSz: 0\n"
            "       \n"
            "Average: nan  AvgAccum: 0.0  AvgCnt: 0.0  Center: nan  CtrAccum 0.0  CtrCnt 0.0\n"
            "TMin=3000.0, TMax=5000.0, R1=0.0, R2=0.0, NMin=0, NMax=0, TMax=0\n"
            "Peak=0.0 R1=nan R2=nan N=12\n"
            "N=12  T=500.0  P=0  R1=nan\nR1 is below threshold.\n");
  // A NaN is not greater than even a zero limit, so R1 fails.
  EXPECT_EQ(pass, 0);
  // 0 / 0: a NaN whose sign differs between x86 and ARM; it is kept as the
  // one quiet NaN.
  EXPECT_TRUE(std::isnan(mR1Current));
  EXPECT_TRUE(std::isnan(mR2Current));
  EXPECT_FALSE(std::signbit(mR1Current));
  EXPECT_FALSE(std::signbit(mR2Current));
  // Preset to 77 so that the zeros below must have been written by this second run.
  AisR1ResultUT = AisR2ResultUT = 77;
  Eval();
  EXPECT_EQ(AisR1ResultUT, 0u);
  EXPECT_EQ(AisR2ResultUT, 0u);
}

TEST_F(FocusTest, DarkCentreUnderAPeakGivesAnInfiniteR2) {
  // The peak is taken over the whole box, not only the centre: it is 10 while the centre is 0. R1
  // is then 0 / 7.5 = 0 and R2 is 10 / 0, infinite.
  const uint16_t v[4][4] = {{10, 10, 10, 10}, {10, 10, 10, 10}, {10, 10, 0, 0}, {10, 10, 0, 0}};
  Box(v);
  Params(2, 5, 0, 0, 0, 0, 0);
  const std::string con = Eval();
  EXPECT_EQ(StxCount(con, "Peak=10.0 R1=0.0 R2=inf N=12\n"), 1u);
  EXPECT_EQ(StxCount(con, "R1=0.0\nR1 is below threshold.\n"), 1u);
  EXPECT_EQ(AisR1ResultUT, 0u);
  // An infinite ratio is stored as the largest 32-bit value.
  EXPECT_EQ(AisR2ResultUT, 4294967295u);
}

TEST_F(FocusTest, BrightPixelsCountAs4096AndPrintAsTheyAre) {
  const uint16_t v[4][4] = {{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 5000, 4096}, {0, 0, 4096, 4096}};
  Box(v);
  Params(2, 5, 0, 0, 0, 0, 0);
  const std::string con = Eval();
  // Pixels are printed in hexadecimal and unclamped: 1388 is 5000, 1000 is 4096.
  EXPECT_EQ(StxCount(con, "[200]  000  000  1388  1000  \n"), 1u);
  // 4 x 4096; with the raw 5000 the sum would be 17288.
  EXPECT_EQ(StxCount(con, "AvgAccum: 16384.0"), 1u);
  EXPECT_EQ(StxCount(con, "Peak=4096.0 R1=4.0 R2=1.0"), 1u);
}

// The box is clipped to the frame: nothing outside it is read, printed or
// counted.
struct ClipCase {
  float x, y;
  uint32_t box;
  // Expected first and last column and row after clipping, all inclusive. In the first case rows
  // 953 to 962 are cut to 953 to 959, leaving 10 x 7 = 70 cells.
  int32_t c0, c1, r0, r1;
};

TEST_F(FocusTest, BoxIsClippedToTheFrame) {
  const ClipCase cases[] = {
      {1254.0f, 958.0f, 5, 1249, 1258, 953, 959},
      {3.0f, 2.0f, 5, 0, 7, 0, 6},
      {1254.0f, 958.0f, 255, 999, 1279, 703, 959},
      {640.0f, 480.0f, 3, 637, 642, 477, 482},
  };
  b.Fill(7);
  for (const ClipCase &c : cases) {
    SCOPED_TRACE(c.box);
    Star(c.x, c.y, 12, 500.0f);
    Params(c.box, 5, 0, 0, 0, 0, 0);
    const std::string con = Eval();
    const int32_t cells = (c.c1 - c.c0 + 1) * (c.r1 - c.r0 + 1);
    char header[64];
    snprintf(header, sizeof header, "\n       [%03d][%03d]", c.c0, c.c0 + 1);
    EXPECT_EQ(StxCount(con, header), 1u);
    // The last column heading must be followed directly by the first row label, which pins both
    // edges at once.
    snprintf(header, sizeof header, "[%03d]\n[%03d]  ", c.c1, c.r0);
    EXPECT_EQ(StxCount(con, header), 1u);
    // The two spaces after the bracket set a row label apart from a column heading of the same
    // number.
    snprintf(header, sizeof header, "[%03d]  ", c.r1);
    EXPECT_EQ(StxCount(con, header), 1u);
    snprintf(header, sizeof header, "\n[%03d]  ", c.r1 + 1);
    EXPECT_EQ(StxCount(con, header), 0u);
    EXPECT_EQ(StxCount(con, "  AvgCnt: " + std::to_string(cells) + ".0 "), 1u);
    EXPECT_EQ(StxCount(con, "AvgAccum: " + std::to_string(7 * cells) + ".0 "), 1u);
    // Each pixel prints as 007 and two spaces; a row label cannot match because its bracket comes
    // before the spaces.
    EXPECT_EQ(StxCount(con, "007  "), size_t(cells));
  }
}

TEST_F(FocusTest, NoStarOfThisRunLeavesNoFigures) {
  // The record written by SetUp is still in place, so it is the count alone that decides there is
  // no star.
  AisPlateCntUB = 0;
  AisR1ResultUT = AisR2ResultUT = 77;
  Params(2, 5, 0, 0, 0, 0, 0);
  const std::string con = Eval();
  EXPECT_EQ(con, "No star for the focus test.\n");
  EXPECT_EQ(pass, 0);
  EXPECT_EQ(AisR1ResultUT, 0u);
  EXPECT_EQ(AisR2ResultUT, 0u);
  EXPECT_TRUE(std::isnan(mR1Current));
}

// The box statistics on their own: figures returned, nothing printed, nothing
// kept for the bus; the clipped box at the corner (0, 0) and a peak above the
// clamp.
TEST_F(FocusTest, BoxStatisticsAreAFunctionOfTheFrameAlone) {
  for (int32_t r = 0; r < 3; r++)
    for (int32_t c = 0; c < 3; c++) b.At(c, r) = 20;
  b.At(0, 0) = 5000;  // counts as 4096
  b.At(3, 0) = 999;   // outside: column X + B - 1 = 2 is the last
  AisR1ResultUT = AisR2ResultUT = 77;
  StxFocusBox fb{};
  // Half-width 3 around pixel (0, 0) would span -3 to 2 both ways; clipping leaves 0 to 2, nine
  // pixels.
  const std::string con = StxConsole([&] { fb = Stx_FocusBoxStats(b.in.data(), 0.5, 0.5, 3, 5); });
  EXPECT_EQ(con, "");
  EXPECT_EQ(AisR1ResultUT, 77u);
  EXPECT_EQ(fb.colFirst, 0);
  EXPECT_EQ(fb.colLast, 2);
  EXPECT_EQ(fb.rowFirst, 0);
  EXPECT_EQ(fb.rowLast, 2);
  EXPECT_EQ(fb.avgCnt, 9.0);
  EXPECT_EQ(fb.avgAccum, 4096.0 + 8 * 20.0);
  // Disc: distance from (0.5, 0.5) < 1.5 holds the 2 x 2 pixels at the corner.
  EXPECT_EQ(fb.ctrCnt, 4.0);
  EXPECT_EQ(fb.ctrAccum, 4096.0 + 3 * 20.0);
  // The peak is clamped like the sums: 5000 counts as 4096 here too.
  EXPECT_EQ(fb.peak, 4096.0);
  EXPECT_EQ(fb.center, (4096.0 + 60.0) / 4.0);
  EXPECT_EQ(fb.average, (4096.0 + 160.0) / 9.0);
  EXPECT_EQ(fb.r1, fb.center / fb.average);
  EXPECT_EQ(fb.r2, 4096.0 / fb.center);
}

}  // namespace
