// subtract_test.cpp - the background removal's arithmetic over the whole
// range of raw values and estimates.
#include <cstdint>
#include <string>

#include "stx_fixture.h"

namespace {

class SubtractTest : public StxTest {
 protected:
  void SetUp() override {
    StxTest::SetUp();
    b.Attach();
  }
};

// raw + 100 - estimate limited to 0..65535, as the removal defines it.
uint16_t Removed(uint32_t raw, uint32_t est) {
  const int32_t d = int32_t(raw) + 100 - int32_t(est);
  return uint16_t(d < 0 ? 0 : (d > 65535 ? 65535 : d));
}

// Every raw value against estimates at the edges of both limits (the sum
// above 65535 from raw 65436 on with an estimate of 0, the result below 0
// once the estimate exceeds raw + 100), at many positions of a row, so that
// each lane of the host's vectors and the rows' remainders meet every case;
// the board's words of two pixels meet raw values and estimates on both
// sides of 0x4000, above which it takes them one by one. Each estimate runs
// over the whole working area, with raw value i mod 65536 at pixel i (row by
// row), and the estimate of the next pixel in the row alternates with it.
TEST_F(SubtractTest, EveryRawValueAgainstTheEdgesOfBothLimits) {
  const uint16_t estimates[] = {0,     1,     99,    100,   101,   200,   4095,  4096, 16383,
                                16384, 32767, 32768, 65434, 65435, 65436, 65534, 65535};
  for (const uint16_t e : estimates) {
    SCOPED_TRACE(e);
    auto raw = [](int64_t i) { return uint16_t(i & 0xFFFF); };
    auto est = [&](int32_t x) { return x % 3 == 2 ? uint16_t(100) : e; };
    for (int32_t y = 0; y < STX_AREA_H; y++)
      for (int32_t x = 0; x < STX_AREA_W; x++) {
        b.At(x, y) = raw(int64_t(y) * STX_AREA_W + x);
        b.Lab(x, y) = est(x);
      }
    for (int32_t y = 0; y < STX_H; y++) b.At(STX_W - 1, y) = 7;
    for (int32_t x = 0; x < STX_W; x++) b.At(x, STX_H - 1) = 9;
    StxConsole([] { Stx_SubtractBackground(); });
    int64_t bad = 0;
    for (int32_t y = 0; y < STX_AREA_H; y++)
      for (int32_t x = 0; x < STX_AREA_W; x++) {
        const int64_t i = int64_t(y) * STX_AREA_W + x;
        const uint16_t want = Removed(raw(i), est(x));
        if (b.At(x, y) != want && bad++ < 10)
          ADD_FAILURE() << "raw " << raw(i) << " estimate " << est(x) << " at " << x << "," << y << ": " << b.At(x, y)
                        << " instead of " << want;
      }
    EXPECT_EQ(bad, 0);
    // Column 1279 and row 959 keep their raw values.
    EXPECT_EQ(b.At(STX_W - 1, 0), 7);
    EXPECT_EQ(b.At(STX_W - 1, STX_H - 2), 7);
    EXPECT_EQ(b.At(0, STX_H - 1), 9);
    EXPECT_EQ(b.At(STX_W - 1, STX_H - 1), 9);
  }
}

}  // namespace
