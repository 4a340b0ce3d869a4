// starlist_test.cpp - star records from the label map, culling, the comb
// sort, the plate and its bytes.
#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "stx_fixture.h"

namespace {

class StarListTest : public StxTest {
 protected:
  void SetUp() override {
    StxTest::SetUp();
    b.Fill(0);
    b.Attach();
  }
  // Gives pixel (x, y) the label and the value.
  void Put(int32_t x, int32_t y, uint16_t label, uint16_t value) {
    b.Lab(x, y) = label;
    b.At(x, y) = value;
  }
  std::string Create(float background = 0.0f) {
    return StxConsole([&] { Stx_CreateStarList(&count, background); });
  }
  int32_t count = -1;
};

TEST_F(StarListTest, ThreePixelStarHasItsMeanAsCentroid) {
  for (int32_t y = 100; y <= 102; y++) Put(500, y, 1, 110);
  const std::string con = Create(100.0f);
  ASSERT_EQ(count, 1);
  const StarRec &s = StarList[1];
  EXPECT_EQ(s.total, 30.0f);
  EXPECT_EQ(s.n, 3);
  EXPECT_EQ(s.x, 500.0f);
  EXPECT_EQ(s.y, 101.0f);
  EXPECT_EQ(s.varX, 0.0f);
  EXPECT_FLOAT_EQ(s.varY, 2.0f / 3.0f);
  EXPECT_NEAR(s.size, 0.8165f, 0.0001f);
  EXPECT_EQ(Plate[0].x, 500.0f);
  EXPECT_EQ(Plate[0].y, 101.0f);
  EXPECT_EQ(con, "Creating Star List:       \nStep 1...\nStep 2...\nStep 3...\n" + std::string(24, '*') +
                     " Done.\n  Initial Stars: 1\n  Culling one-pixel stars: 1\n"
                     "  Final Plate Star Count (n < 100 ) : 1\n"
                     "01f4, 0065 : 500.0, 101.0  N=3 Total=30\n");
}

TEST_F(StarListTest, OneAndTwoPixelRegionsDoNotStay) {
  Put(300, 300, 1, 50);  // one pixel: no star number
  Put(400, 300, 2, 50);  // two pixels: a star, then culled
  Put(400, 301, 2, 50);
  for (int32_t y = 300; y <= 302; y++) Put(600, y, 3, 50);  // stays
  const std::string con = Create();
  EXPECT_EQ(StxCount(con, "  Initial Stars: 2\n"), 1u);
  EXPECT_EQ(StxCount(con, "  Culling one-pixel stars: 1\n"), 1u);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(Plate[0].x, 600.0f);
  EXPECT_EQ(Plate[0].y, 301.0f);
}

TEST_F(StarListTest, LabelsBeyondTheTableTakeNoPart) {
  for (int32_t y = 300; y <= 302; y++) Put(600, y, 24999, 50);
  for (int32_t y = 300; y <= 302; y++) Put(700, y, 25000, 50);
  for (int32_t y = 300; y <= 302; y++) Put(800, y, 65535, 50);
  Create();
  ASSERT_EQ(count, 1);
  EXPECT_EQ(Plate[0].x, 600.0f);
}

// Three-pixel stars whose weights put the centroid on either side of the
// bounds: columns 26.0..1254.0, rows 19.0 and up.
struct BoundCase {
  const char *name;
  std::vector<std::array<int32_t, 3>> pixels;  // x, y, value
  float x, y;                                  // centroid
  bool stays;
};

TEST_F(StarListTest, CentroidBoundsMarkStarsNearTheEdges) {
  const BoundCase cases[] = {
      {"x 25.9", {{25, 400, 2}, {26, 400, 9}, {26, 401, 9}}, 25.9f, 400.45f, false},
      {"x 26.0", {{25, 400, 5}, {26, 400, 10}, {27, 400, 5}}, 26.0f, 400.0f, true},
      {"x 1254.0", {{1253, 400, 5}, {1254, 400, 10}, {1255, 400, 5}}, 1254.0f, 400.0f, true},
      {"x 1254.1", {{1254, 400, 9}, {1254, 401, 9}, {1255, 400, 2}}, 1254.1f, 400.45f, false},
      {"y 18.9", {{500, 18, 2}, {500, 19, 9}, {501, 19, 9}}, 500.45f, 18.9f, false},
      {"y 19.0", {{500, 18, 5}, {500, 19, 10}, {500, 20, 5}}, 500.0f, 19.0f, true},
  };
  for (const BoundCase &c : cases) {
    SCOPED_TRACE(c.name);
    std::fill(b.out.begin(), b.out.end(), 0);
    b.Fill(0);
    for (const auto &p : c.pixels) Put(p[0], p[1], 7, uint16_t(p[2]));
    const std::string con = Create();
    EXPECT_EQ(StxCount(con, "  Initial Stars: 1\n"), 1u);
    EXPECT_EQ(count, c.stays ? 1 : 0);
    // Marked or not, the record keeps its centroid.
    EXPECT_FLOAT_EQ(StarList[1].x, c.x);
    EXPECT_FLOAT_EQ(StarList[1].y, c.y);
    EXPECT_EQ(StarList[1].n, c.stays ? 3 : 1);
  }
}

TEST_F(StarListTest, PlateKeepsTheHundredBrightestBrightestFirst) {
  // 120 three-pixel stars, star i with value 10 + 3 i (scan order is not
  // brightness order: every other column from the right).
  const int32_t stars = 120;
  for (int32_t i = 0; i < stars; i++) {
    const int32_t x = 40 + ((i * 37) % stars) * 9;
    for (int32_t y = 200; y <= 202; y++) Put(x, y, uint16_t(i + 1), uint16_t(10 + 3 * i));
  }
  const std::string con = Create();
  EXPECT_EQ(StxCount(con,
                     "  Initial Stars: 120\n  Culling one-pixel stars: 120\n"
                     "  Final Plate Star Count (n < 100 ) : 100\n"),
            1u);
  ASSERT_EQ(count, 100);
  for (int32_t k = 0; k < stars; k++) {
    const int32_t i = stars - 1 - k;  // k-th brightest
    const float x = float(40 + ((i * 37) % stars) * 9);
    ASSERT_EQ(StarList[k + 1].total, float(3 * (10 + 3 * i))) << k;
    ASSERT_EQ(StarList[k + 1].x, x) << k;
    if (k < 100) {
      ASSERT_EQ(Plate[k].x, x) << k;
    }
  }
}

TEST_F(StarListTest, PlateEntryBytesAndConsoleLine) {
  // Twelve pixels: columns 640 and 641 weighted 3 : 1, rows 478..483
  // symmetric about 480.5: centroid (640.25, 480.5), total 5320, all exact.
  const uint16_t rowWeight[6] = {221, 222, 222, 222, 222, 221};
  for (int32_t k = 0; k < 6; k++) {
    Put(640, 478 + k, 1, uint16_t(3 * rowWeight[k]));
    Put(641, 478 + k, 1, rowWeight[k]);
  }
  const std::string con = Create();
  ASSERT_EQ(count, 1);
  EXPECT_EQ(Plate[0].x, 640.25f);
  EXPECT_EQ(Plate[0].y, 480.5f);
  const uint8_t expect[8] = {0x00, 0x10, 0x20, 0x44, 0x00, 0x40, 0xF0, 0x43};
  EXPECT_EQ(memcmp(Stx_PlateBytes(), expect, 8), 0);
  EXPECT_EQ(static_cast<const void *>(Stx_PlateBytes()), static_cast<const void *>(Plate));
  // 640.25 + 0.5 truncates to 640 (0280), 480.5 + 0.5 to 481 (01e1).
  EXPECT_EQ(StxCount(con, "\n0280, 01e1 : 640.2, 480.5  N=12 Total=5320\n"), 1u) << con;
}

TEST_F(StarListTest, EmptyListLeavesThePlateEntries) {
  Plate[0] = {1.5f, 2.5f};
  const std::string con = Create();
  EXPECT_EQ(count, 0);
  EXPECT_EQ(StxCount(con,
                     "  Initial Stars: 0\n  Culling one-pixel stars: 0\n"
                     "  Final Plate Star Count (n < 100 ) : 0\n"),
            1u);
  EXPECT_EQ(Plate[0].x, 1.5f);
  EXPECT_EQ(Plate[0].y, 2.5f);
}

// Each star's sums take its pixels column by column. On a detected star
// field with a background that makes every v inexact, the records must hold
// exactly the sums taken in that order (and the order matters there).
TEST_F(StarListTest, SumsTakeEachStarsPixelsColumnByColumn) {
  StxRunBuffers &f = b;
  StxRenderField(f.in.data(), StxSky{}, StxMakeStars(9, 30, 150000.0, 0.92, 1.5, 60.0, 30.0), 4);
  StxConsole([] {
    Stx_LargeMedianFilter(30, 50.0f);
    Stx_SubtractBackground();
    Stx_ExtractStars();
  });
  const float bg = 102.3f;
  Create(bg);
  ASSERT_GT(count, 20);

  struct Sums {
    float total = 0, sumX = 0, sumY = 0;
    int32_t n = 0;
  };
  auto recount = [&](bool byColumn) {
    std::vector<Sums> by(STX_STARS_MAX);
    auto add = [&](int32_t x, int32_t y) {
      const uint16_t l = b.Lab(x, y);
      if (l == 0 || l >= STX_STARS_MAX) return;
      Sums &s = by[l];
      const float v = float(b.At(x, y)) - bg;
      s.total += v;
      s.n += 1;
      s.sumX += v * float(x);
      s.sumY += v * float(y);
    };
    if (byColumn) {
      for (int32_t x = 0; x <= 1278; x++)
        for (int32_t y = 0; y <= 958; y++) add(x, y);
    } else {
      for (int32_t y = 0; y <= 958; y++)
        for (int32_t x = 0; x <= 1278; x++) add(x, y);
    }
    std::vector<std::array<float, 3>> out;
    for (const Sums &s : by)
      if (s.n > 1) out.push_back({s.total, s.sumX, s.sumY});
    std::sort(out.begin(), out.end());
    return out;
  };
  const auto expect = recount(true);
  ASSERT_NE(expect, recount(false)) << "the field tells the orders apart";
  std::vector<std::array<float, 3>> got;
  for (size_t i = 1; i <= expect.size(); i++) got.push_back({StarList[i].total, StarList[i].sumX, StarList[i].sumY});
  std::sort(got.begin(), got.end());
  EXPECT_TRUE(got == expect);
  for (int32_t i = 1; i <= count; i++) {
    EXPECT_EQ(StarList[i].x, StarList[i].sumX / StarList[i].total);
    EXPECT_EQ(StarList[i].y, StarList[i].sumY / StarList[i].total);
  }
}

// ---- Comb sort ------------------------------------------------------------------------
TEST_F(StarListTest, CombSortGapsShrinkByOnePointThree) {
  std::vector<int32_t> gaps;
  for (int32_t g = 100 / 2; g != 0; g = Stx_SortNextGap(g)) gaps.push_back(g);
  EXPECT_EQ(gaps, (std::vector<int32_t>{50, 38, 29, 22, 16, 12, 9, 6, 4, 3, 2, 1}));
}

TEST_F(StarListTest, SortOrdersEqualKeysAsItsExchangesLeaveThem) {
  // Keys (n) 2, 1, 2, 3 in records 1..4, told apart by x. Gap 2 exchanges
  // nothing; gap 1 exchanges records 1 and 2 and walks back; the reversal
  // then puts the second 2 before the first.
  memset(StarList, 0, sizeof(StarRec) * 5);
  const int32_t keys[5] = {0, 2, 1, 2, 3};
  for (int32_t i = 1; i <= 4; i++) {
    StarList[i].n = keys[i];
    StarList[i].x = float(i);
  }
  Stx_SortList(4, STX_SORT_BY_PIXELS);
  const float order[5] = {0.0f, 4.0f, 3.0f, 1.0f, 2.0f};
  for (int32_t i = 0; i <= 4; i++) EXPECT_EQ(StarList[i].x, order[i]) << i;
}

TEST_F(StarListTest, SortPutsRecordsInDescendingOrderOfEitherKey) {
  StxRng rng(3);
  for (int32_t stars : {1, 2, 3, 10, 100, 1000, 24999}) {
    SCOPED_TRACE(stars);
    memset(StarList, 0, sizeof StarList);
    for (int32_t i = 1; i <= stars; i++) {
      StarList[i].n = int32_t(1 + rng.Next() % 50);
      StarList[i].total = float(1 + rng.Next() % 100000) / 8.0f;
      StarList[i].x = float(i);  // identity
    }
    std::vector<float> ids;
    for (int32_t key : {STX_SORT_BY_PIXELS, STX_SORT_BY_TOTAL}) {
      Stx_SortList(stars, key);
      EXPECT_EQ(StarList[0].x, 0.0f) << "record 0 never moves";
      ids.clear();
      for (int32_t i = 1; i <= stars; i++) {
        ids.push_back(StarList[i].x);
        if (i > 1) {
          if (key == STX_SORT_BY_PIXELS) {
            ASSERT_GE(StarList[i - 1].n, StarList[i].n) << i;
          } else {
            ASSERT_GE(StarList[i - 1].total, StarList[i].total) << i;
          }
        }
      }
      std::sort(ids.begin(), ids.end());
      for (int32_t i = 1; i <= stars; i++) ASSERT_EQ(ids[size_t(i - 1)], float(i));
    }
  }
}

TEST_F(StarListTest, SwapExchangesWholeRecords) {
  StarList[5] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  StarList[9] = {10, 20, 30, 40, 50, 60, 70, 80, 90};
  Stx_SwapStars(5, 9);
  EXPECT_EQ(StarList[5].total, 10.0f);
  EXPECT_EQ(StarList[5].n, 70);
  EXPECT_EQ(StarList[5].y, 90.0f);
  EXPECT_EQ(StarList[9].sumX, 2.0f);
  EXPECT_EQ(StarList[9].size, 6.0f);
}

}  // namespace

namespace {

// The star list as the plain definition builds it: every labelled pixel of
// the working area, column by column and rows ascending, into the record of
// its label's star number; labels of one pixel are not stars.
std::vector<StarRec> ReferenceStars(const StxRunBuffers &b, float background) {
  std::vector<uint32_t> counts(STX_STARS_MAX, 0);
  for (int32_t y = 0; y <= 958; y++)
    for (int32_t x = 0; x <= 1278; x++) {
      const uint16_t l = b.out[size_t(y) * 1280 + size_t(x)];
      if (l != 0 && l < STX_STARS_MAX) counts[l] = (counts[l] + 1) & 0xFFFF;
    }
  std::vector<int32_t> star(STX_STARS_MAX, 0);
  int32_t stars = 0;
  for (int32_t l = 0; l < STX_STARS_MAX; l++)
    if (counts[size_t(l)] > 1) star[size_t(l)] = ++stars;
  std::vector<StarRec> recs(size_t(stars) + 1);
  for (StarRec &r : recs) memset(&r, 0, sizeof r);
  for (int32_t x = 0; x <= 1278; x++)
    for (int32_t y = 0; y <= 958; y++) {
      const size_t i = size_t(y) * 1280 + size_t(x);
      const uint16_t l = b.out[i];
      if (l == 0 || l >= STX_STARS_MAX || star[l] == 0) continue;
      StarRec &st = recs[size_t(star[l])];
      const float v = float(b.in[i]) - background;
      const float fx = float(x), fy = float(y);
      st.total += v;
      st.n += 1;
      st.sumX += v * fx;
      st.sumY += v * fy;
      st.varX += (v * fx) * fx;
      st.varY += (v * fy) * fy;
    }
  return recs;
}

}  // namespace

// The sums must be those of the walk over the whole frame in column order,
// whatever the regions' shapes (here L shapes, diagonals, interleaved
// bounding boxes, the last column and row of the working area, and labels
// beyond the table). Called on its own, the list walks the whole label map;
// within a detection it visits the scan's candidates
// (DetectTest.StarListOfTheCandidatesIsThatOfTheWholeMap).
TEST_F(StarListTest, SumsOfAnyShapesAreThoseOfTheColumnOrder) {
  struct Layout {
    const char *name;
    int diagonals;  // long diagonal regions: their boxes cover the frame
  };
  for (const Layout &lay : {Layout{"boxes", 0}, Layout{"frame walk", 3}}) {
    SCOPED_TRACE(lay.name);
    b.Fill(0);
    std::fill(b.out.begin(), b.out.end(), uint16_t(0));
    StxRng rng(21);
    uint16_t label = 1;
    // Random L shapes and blobs, overlapping boxes.
    for (int k = 0; k < 300; k++, label++) {
      const int32_t x = int32_t(rng.Next() % 1270), y = int32_t(rng.Next() % 950);
      const int32_t w = 1 + int32_t(rng.Next() % 8), h = 1 + int32_t(rng.Next() % 8);
      for (int32_t i = 0; i <= w; i++) Put(x + i, y, label, uint16_t(100 + rng.Next() % 3000));
      for (int32_t j = 0; j <= h; j++) Put(x, y + j, label, uint16_t(100 + rng.Next() % 3000));
    }
    // The working area's last column and row, and what lies beyond them.
    for (int32_t y = 500; y <= 958; y++) Put(1278, y, label, uint16_t(200 + y));
    for (int32_t x = 1000; x <= 1278; x++) Put(x, 958, label, uint16_t(300 + x));
    label++;
    for (int32_t y = 0; y < 960; y++) Put(1279, y, label, 999);  // outside: not counted
    for (int32_t x = 0; x < 1280; x++) Put(x, 959, label, 999);
    label++;
    Put(10, 10, 30000, 500);  // beyond the table
    Put(10, 11, 30000, 500);
    for (int d = 0; d < lay.diagonals; d++, label++)
      for (int32_t i = 0; i < 950; i++) Put(5 + i + 300 * d > 1278 ? 1278 : 5 + i + 300 * d, i, label, 150);
    const std::vector<StarRec> want = ReferenceStars(b, 100.0f);
    const std::string con = Create(100.0f);
    char initial[64];
    snprintf(initial, sizeof initial, "  Initial Stars: %d\n", int(want.size() - 1));
    ASSERT_NE(con.find(initial), std::string::npos) << con.substr(0, 300);
    // The records the list sorted (and culled: a culled star's count reads
    // 1): find each reference star by the bits of its total and sums, and
    // its centroid, which the list computed from them.
    for (size_t s = 1; s < want.size(); s++) {
      const StarRec &w = want[s];
      const float wx = w.sumX / w.total, wy = w.sumY / w.total;
      bool found = false;
      for (size_t k = 1; k < want.size() && !found; k++) {
        const StarRec &r = StarList[k];
        found = (r.n == w.n || r.n == 1) && memcmp(&r.total, &w.total, 4) == 0 && memcmp(&r.sumX, &w.sumX, 4) == 0 &&
                memcmp(&r.sumY, &w.sumY, 4) == 0 && memcmp(&r.x, &wx, 4) == 0 && memcmp(&r.y, &wy, 4) == 0;
      }
      EXPECT_TRUE(found) << "star " << s << " n=" << w.n << " total=" << w.total;
    }
    // Nothing is left behind the list's stars.
    for (int32_t k = int32_t(want.size()); k < STX_STARS_MAX; k++) {
      static const StarRec zero{};
      ASSERT_EQ(memcmp(&StarList[k], &zero, sizeof zero), 0) << "record " << k;
    }
  }
}
