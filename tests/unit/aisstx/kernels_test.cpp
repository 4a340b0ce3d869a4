// kernels_test.cpp - the kernels of every level (stxkern.h) against their
// plain definitions: the removal, the band search and the read-back check,
// each over one table of cases at the value bounds its fast form rests on.
// Every level runs here that this build and processor have (the board's
// variants too, compiled for the host); a level the processor lacks is
// skipped, by name. The rows of blocks are proven through the estimate
// (background_test.cpp).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "aisstx.h"
#include "stx_fixture.h"
#include "stxkern.h"

namespace {

constexpr int32_t W = STX_W, H = STX_H, AW = STX_AREA_W, AH = STX_AREA_H;

class KernelTest : public ::testing::TestWithParam<int32_t> {
 protected:
  void SetUp() override {
    k = Stx_KernelsAt(GetParam());
    if (k == nullptr)
      GTEST_SKIP() << "level " << Stx_LevelName(GetParam()) << ": not offered by this processor or build";
    ASSERT_EQ(k->level, GetParam());
    ASSERT_STREQ(k->name, Stx_LevelName(GetParam()));
  }
  const StxKernels *k = nullptr;
};

uint16_t Removed(uint16_t raw, uint16_t est) {
  const int32_t d = int32_t(raw) + 100 - int32_t(est);
  return uint16_t(d < 0 ? 0 : (d > 65535 ? 65535 : d));
}

// Pairs of raw value and estimate on both sides of every bound: the limits
// at 0 and 65535, the board's words of two pixels (both below 0x4000, or
// pixel by pixel), the sign bit of 16-bit lanes. Each row holds the pairs in
// turn from a different start, at lengths that leave every remainder of the
// vectors and of the board's groups of four, and at an odd address (the
// board then works pixel by pixel).
TEST_P(KernelTest, RemovalEqualsTheDefinition) {
  const uint16_t values[] = {0,      1,      99,     100,    101,    200,    0x0FFF, 0x1000, 0x3F9B, 0x3F9C,
                             0x3FFF, 0x4000, 0x4001, 0x7FFF, 0x8000, 0x8001, 65434,  65435,  65436,  65535};
  const size_t nv = sizeof values / sizeof values[0];
  std::vector<uint16_t> raw, est;
  for (size_t a = 0; a < nv; a++)
    for (size_t b = 0; b < nv; b++) {
      raw.push_back(values[a]);
      est.push_back(values[b]);
    }
  for (const int32_t n : {0, 1, 3, 4, 5, 8, 31, 32, 33, 63, 64, 65, 400, AW}) {
    for (const size_t offset : {size_t(0), size_t(1)}) {
      for (size_t start = 0; start < raw.size(); start += 37) {
        std::vector<uint16_t> row(size_t(n) + 2 + 1), erow(size_t(n) + 2 + 1);
        for (int32_t x = 0; x < n; x++) {
          row[offset + size_t(x)] = raw[(start + size_t(x)) % raw.size()];
          erow[offset + size_t(x)] = est[(start + size_t(x)) % raw.size()];
        }
        row[offset + size_t(n)] = 0x5A5A;  // past the row: left alone
        const std::vector<uint16_t> before = row;
        k->subtract(row.data() + offset, erow.data() + offset, n);
        for (int32_t x = 0; x < n; x++) {
          const size_t i = offset + size_t(x);
          ASSERT_EQ(row[i], Removed(before[i], erow[i]))
              << "n " << n << " offset " << offset << " x " << x << " raw " << before[i] << " estimate " << erow[i];
        }
        ASSERT_EQ(row[offset + size_t(n)], 0x5A5A) << "n " << n;
      }
    }
  }
}

// The band words by a plain walk of every pixel of the working area.
std::vector<StxBandBits> PlainBands(const uint16_t *f, uint16_t a) {
  std::vector<StxBandBits> bits(AW, 0);
  for (int32_t y = 0; y < AH; y++)
    for (int32_t x = 0; x < AW; x++)
      if (f[size_t(y) * W + size_t(x)] > a) bits[size_t(x)] |= StxBandBits(1) << (y / STX_BAND);
  return bits;
}

// A frame just below each threshold, with pixels at and just above it at
// the edges of the bands (rows 15 and 16, the last row 958), in the last
// column 1278 and in every lane of a group of eight; values with the top bit
// set (which the board's test takes apart); pixels of column 1279 and row
// 959, which lie outside the working area. Thresholds at both sides of the
// board's bound (0x7FFF) and at the ends; the frame also at an odd address.
TEST_P(KernelTest, BandSearchEqualsThePlainWalk) {
  const uint16_t thresholds[] = {0, 1, 100, 700, 0x7FFD, 0x7FFE, 0x7FFF, 0x8000, 0xFFFE};
  for (const uint16_t a : thresholds) {
    for (const size_t offset : {size_t(0), size_t(1)}) {
      SCOPED_TRACE("threshold " + std::to_string(a) + " offset " + std::to_string(offset));
      std::vector<uint16_t> buf(size_t(W) * H + 1, 0);
      uint16_t *f = buf.data() + offset;
      auto at = [&](int32_t x, int32_t y) -> uint16_t & { return f[size_t(y) * W + size_t(x)]; };
      const uint16_t below = a == 0 ? 0 : uint16_t(a - 1);
      for (size_t i = 0; i < size_t(W) * H; i++) f[i] = uint16_t(i % 3 == 0 ? a : below);
      const uint16_t above = uint16_t(a + 1);
      for (int32_t x = 0; x < 8; x++) at(100 + x, 15 + x % 2) = above;  // lanes of a group, rows 15 / 16
      at(AW - 1, AH - 1) = above;
      at(AW - 1, 0) = 0xFFFF;
      at(640, 480) = 0x8000;
      at(641, 481) = uint16_t(0x8000 | a);
      at(W - 1, 200) = 0xFFFF;  // column 1279: outside the working area
      at(300, H - 1) = 0xFFFF;  // row 959 likewise
      std::vector<StxBandBits> got(AW, 0xDEAD);
      k->bands(f, a, got.data());
      const std::vector<StxBandBits> want = PlainBands(f, a);
      for (int32_t x = 0; x < AW; x++) ASSERT_EQ(got[size_t(x)], want[size_t(x)]) << "column " << x;
    }
  }
}

// The read-back check's comparison and range, folded over blocks as the
// loader calls it: ranges that cross the board's bounds (a greatest value of
// 0x7FFF or more, a least one above 0x8000) at the start, in the middle and
// in the last pixels; a difference in the last pixel of a block only; block
// lengths that leave every remainder of eight; an odd address.
TEST_P(KernelTest, ReadBackCheckEqualsThePlainLoop) {
  struct Case {
    const char *name;
    uint16_t base;   // most pixels
    uint16_t spike;  // one pixel at `at`
    size_t at;
  };
  const Case cases[] = {
      {"camera range", 600, 4095, 5000},
      {"spike at the start", 600, 0x7FFF, 0},
      {"bound 0x7FFE", 600, 0x7FFE, 777},
      {"bound 0x7FFF", 600, 0x7FFF, 777},
      {"top bit", 600, 0x8000, 12345},
      {"least above 0x8000", 0x8001, 0x8002, 3},
      {"least at 0x8000", 0x8000, 0, 999},
      {"zero spike late", 1000, 0, 20000},
      {"all 0xFFFF", 0xFFFF, 0xFFFF, 0},
      {"all 0", 0, 0, 0},
      {"one below the least", 1000, 999, 15001},
      {"one above the greatest", 1000, 1002, 15001},
      {"one below the least at 0x8000", 0x8001, 0x8000, 15001},
      {"one above the greatest at 0x7FFE", 0x7FFD, 0x7FFF, 15001},
  };
  for (const Case &c : cases) {
    for (const size_t block : {size_t(8), size_t(13), size_t(4096), size_t(16384)}) {
      for (const size_t offset : {size_t(0), size_t(1)}) {
        SCOPED_TRACE(std::string(c.name) + " block " + std::to_string(block) + " offset " + std::to_string(offset));
        const size_t n = 20011;
        std::vector<uint16_t> buf(n + 1), file(n + 1);
        uint16_t *pix = buf.data() + offset;
        for (size_t i = 0; i < n; i++) pix[i] = uint16_t(c.base + (i % 7 == 0 ? 1 : 0));
        pix[c.at] = c.spike;
        for (size_t i = 0; i < n; i++) file[i] = pix[i];
        const size_t diff = (n / block / 2) * block + block - 1 < n ? (n / block / 2) * block + block - 1 : n - 1;
        file[diff] = uint16_t(file[diff] ^ 0x0100);
        unsigned lo = 0xFFFF, hi = 0, plainLo = 0xFFFF, plainHi = 0;
        for (size_t at = 0; at < n; at += block) {
          const size_t m = n - at < block ? n - at : block;
          const bool same = k->check(pix + at, file.data() + at, m, &lo, &hi);
          bool plainSame = true;
          for (size_t i = at; i < at + m; i++) {
            plainSame = plainSame && pix[i] == file[i];
            plainLo = pix[i] < plainLo ? pix[i] : plainLo;
            plainHi = pix[i] > plainHi ? pix[i] : plainHi;
          }
          ASSERT_EQ(same, plainSame) << "block at " << at;
          ASSERT_EQ(lo, plainLo) << "block at " << at;
          ASSERT_EQ(hi, plainHi) << "block at " << at;
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, KernelTest, STX_ALL_LEVELS, StxLevelParamName);

// The level in use is chosen once, on first use: the best the processor
// offers, limited by VANTREL_STX_LEVEL. Each case runs in a fresh process
// (a death test in the thread-safe style starts the program anew), which
// exits with the level it took.
TEST(KernelLevelTest, TheEnvironmentLimitsTheLevelChosen) {
#if defined(__arm__)
  GTEST_SKIP() << "a fresh process cannot be started under the emulator";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  int32_t best = STX_VECTORS_BOARD;
  for (int32_t l = STX_VECTORS_BOARD; l <= STX_VECTORS_BEST; l++)
    if (Stx_KernelsAt(l) != nullptr) best = l;
  struct Case {
    const char *env;
    int32_t want;
  };
  const Case cases[] = {{"board", STX_VECTORS_BOARD},
                        {"plain", STX_VECTORS_PLAIN},
                        {"avx512", best},
                        {"no-such-level", best},
                        {"", best}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.env);
    EXPECT_EXIT(
        {
          setenv("VANTREL_STX_LEVEL", c.env, 1);
          exit(10 + Stx_Kernels().level);
        },
        ::testing::ExitedWithCode(10 + c.want), "");
  }
#endif
}

TEST(KernelLevelTest, LevelsAreNamedBothWays) {
  for (int32_t l = STX_VECTORS_BOARD; l <= STX_VECTORS_BEST; l++) EXPECT_EQ(Stx_LevelByName(Stx_LevelName(l)), l);
  EXPECT_EQ(Stx_LevelByName("AVX2"), -2);
  EXPECT_EQ(Stx_LevelByName(""), -2);
}

}  // namespace

std::string StxLevelParamName(const ::testing::TestParamInfo<int32_t> &param) { return Stx_LevelName(param.param); }
