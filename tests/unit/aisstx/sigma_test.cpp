// sigma_test.cpp - on the board the sigma sums are computed without floating
// point (StxFloatSum); they must equal, bit for bit, the plain
// single-precision passes (sum += v, sq += v * v, column by column). Checked
// on the sum itself and on frames that put the sums on the edges of that
// argument: partial sums crossing 2^24, a tie at the crossing, squares on
// both sides of 2^24, and the whole 16-bit range.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "stx_fixture.h"
#include "stxkern.h"

namespace {

// The passes as plainly written, in single precision.
StxSigmaStats Reference(const std::vector<uint16_t> &in) {
  StxSigmaStats st{};
  float sum1 = 0.0f, sq1 = 0.0f;
  for (int c = 26; c <= 1253; c += 3)
    for (int r = 19; r <= 958; r += 3) {
      const float v = float(in[size_t(r) * 1280 + size_t(c)]);
      sum1 += v;
      sq1 += v * v;
    }
  st.mean1 = sum1 / 128740.0f;
  st.sigma1 = std::sqrt(sq1 / 128740.0f - st.mean1 * st.mean1);
  st.thr1 = st.mean1 + st.sigma1 * 3.0f;
  float sum2 = 0.0f, sq2 = 0.0f;
  int taken = 0;
  for (int c = 26; c <= 1253; c += 3)
    for (int r = 19; r <= 958; r += 3) {
      const float v = float(in[size_t(r) * 1280 + size_t(c)]);
      if (v <= st.thr1) {
        sum2 += v;
        sq2 += v * v;
        taken++;
      }
    }
  st.mean2 = sum2 / float(taken);
  st.sigma2 = std::sqrt(sq2 / float(taken) - st.mean2 * st.mean2);
  return st;
}

bool SameBits(float a, float b) {
  if (std::isnan(a) && std::isnan(b)) return true;
  return memcmp(&a, &b, sizeof a) == 0;
}

class SigmaTest : public StxTest {
 protected:
  // Sets the samples in pass order (column by column, rows ascending) from
  // `next`; the other pixels stay 0.
  template <typename F>
  void Samples(F next) {
    b.Fill(0);
    for (int c = 26; c <= 1253; c += 3)
      for (int r = 19; r <= 958; r += 3) b.At(c, r) = next();
  }
  void Check(const char *name) {
    SCOPED_TRACE(name);
    b.Attach();
    const StxSigmaStats got = Stx_SigmaStats();
    const StxSigmaStats want = Reference(b.in);
    EXPECT_TRUE(SameBits(got.mean1, want.mean1)) << got.mean1 << " " << want.mean1;
    EXPECT_TRUE(SameBits(got.sigma1, want.sigma1)) << got.sigma1 << " " << want.sigma1;
    EXPECT_TRUE(SameBits(got.thr1, want.thr1)) << got.thr1 << " " << want.thr1;
    EXPECT_TRUE(SameBits(got.mean2, want.mean2)) << got.mean2 << " " << want.mean2;
    EXPECT_TRUE(SameBits(got.sigma2, want.sigma2)) << got.sigma2 << " " << want.sigma2;
  }
};

// The integer sum against the float additions, addend by addend.
TEST(StxFloatSumTest, EveryPartialSumEqualsTheFloatSum) {
  struct Case {
    const char *name;
    std::vector<uint32_t> addends;  // squares when `squares`
    bool squares;
  };
  std::vector<Case> cases;
  // Up to 2^24 - 1, then 1 (exactly 2^24), 1 (a tie: stays 2^24), 3, 1 (a
  // tie that rounds up to even), and on.
  cases.push_back({"ties at 2^24", {(1u << 24) - 1, 1, 1, 3, 1, 1, 2, 5, 7}, false});
  cases.push_back({"ties at 2^25", {(1u << 25) - 2, 2, 2, 1, 2, 6, 3, 1}, false});
  // 2^25 - 2 plus 1 is a tie with the quotient odd: rounded up to 2^25, the
  // next binade; then ties and remainders at units of 4 and 8.
  cases.push_back({"rounded up into the next binade", {(1u << 25) - 2, 1, 2, 6, 10, 2, 4, 12, 1, 3, 5}, false});
  cases.push_back({"sum 2^31 and up", {(1u << 30) + 1, (1u << 30) - 1, 127, 128, 129, 384, 65535, 1u << 30}, false});
  // Squares at 4095, 4096 (2^24 exactly), 4097 (rounded), 65535.
  cases.push_back({"squares at the edge", {4095, 4096, 4097, 4096, 65535, 4097, 1, 4095}, true});
  StxRng rng(3);
  Case big{"random 16-bit values", {}, false};
  Case sq{"random 16-bit squares", {}, true};
  Case small{"small values into large sums", {}, false};
  for (int i = 0; i < 200000; i++) {
    big.addends.push_back(uint32_t(rng.Next() & 0xFFFF));
    sq.addends.push_back(uint32_t(rng.Next() & 0xFFFF));
    small.addends.push_back(i < 1000 ? 65535u : uint32_t(rng.Next() % 5));
  }
  cases.push_back(big);
  cases.push_back(sq);
  cases.push_back(small);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    StxFloatSum s, small32;  // Add, and AddSmall for addends below 2^31
    float f = 0.0f;
    for (size_t i = 0; i < c.addends.size(); i++) {
      const uint32_t p = c.addends[i];
      if (c.squares) {
        s.AddSquare(p);
        f += float(p) * float(p);
      } else {
        s.Add(p);
        small32.AddSmall(p);
        f += float(p);
      }
      const float got = s.Value();
      ASSERT_EQ(memcmp(&got, &f, sizeof f), 0) << "after addend " << i << ": " << got << " != " << f;
      if (!c.squares) {
        const float got32 = small32.Value();
        ASSERT_EQ(memcmp(&got32, &f, sizeof f), 0) << "AddSmall, after addend " << i << ": " << got32 << " != " << f;
      }
    }
  }
}

TEST_F(SigmaTest, FiguresEqualThePlainSinglePrecisionPasses) {
  // A sky of about 100 (the removal's level): the sum stays below 2^24, the
  // squares' sum crosses it early.
  StxRng rng(5);
  Samples([&] { return uint16_t(92 + rng.Next() % 17); });
  Check("sky of 100");

  // Every sample 4095, 4096 or 4097: squares just below, on and just above
  // 2^24 (the last is rounded before it is added).
  for (uint16_t v : {uint16_t(4095), uint16_t(4096), uint16_t(4097)}) {
    Samples([&] { return v; });
    Check("flat");
  }
  int i = 0;
  Samples([&] { return uint16_t(4096 + (i++ & 1)); });
  Check("4096 and 4097 in turn");

  // The whole 16-bit range: every square above 2^24 rounds, the sums run
  // far into the rounded range.
  Samples([&] { return uint16_t(rng.Next()); });
  Check("random 16-bit");
  Samples([&] { return uint16_t(65535); });
  Check("all 65535");

  // The first sum reaches 2^24 - 1, then steps of 1 and 3 cross into the
  // range where only even sums exist: 2^24 + 1 is a tie and rounds to even.
  const uint32_t big = 65535;
  uint32_t left = (1u << 24) - 1;
  int n = 0;
  Samples([&] {
    n++;
    if (left >= big) {
      left -= big;
      return uint16_t(big);
    }
    if (left > 0) {
      const uint16_t v = uint16_t(left);
      left = 0;
      return v;
    }
    return uint16_t(n % 2 == 0 ? 1 : 3);
  });
  Check("crossing 2^24 with a tie");
}

// The host takes the plain sums as integers when they stay at or below
// 2^24, and runs both passes in one walk at the second pass's bound as the
// exact sums give it; the single-precision sum of squares drifts from the
// exact one, so that bound can miss the pass's own by one, and the second
// pass then runs again. Sums on both sides of 2^24, and skies whose exact
// bound is and is not the pass's own.
TEST_F(SigmaTest, SumsAtTheEdgeOfTheExactRangeAndBoundsOffByOne) {
  for (const uint32_t total : {(1u << 24) - 1, 1u << 24, (1u << 24) + 1, (1u << 24) + 2}) {
    uint32_t left = total;
    Samples([&] {
      const uint32_t v = left < 65535 ? left : 65535;
      left -= v;
      return uint16_t(v);
    });
    Check("sum at the edge of 2^24");
  }
  // Uniform skies around 100 with every 37th sample from 100 to 160 (so that
  // some lie on either bound): the integer part of the first threshold from
  // the exact sums, and from the single-precision ones.
  auto bounds = [&](int32_t lo) {
    StxRng rng(7);
    const uint32_t span = uint32_t(2 * (100 - lo) + 1);
    int32_t i = 0;
    Samples([&] {
      const uint32_t v = uint32_t(lo) + uint32_t(rng.Next() % span);
      const int32_t k = i++;
      return uint16_t(k % 37 == 0 ? uint32_t(100 + k % 61) : v);
    });
    uint64_t s1 = 0, q1 = 0;
    for (int c = 26; c <= 1253; c += 3)
      for (int r = 19; r <= 958; r += 3) {
        const uint64_t v = b.At(c, r);
        s1 += v;
        q1 += v * v;
      }
    const float m = float(s1) / 128740.0f;
    const float exactThr = m + std::sqrt(float(q1) / 128740.0f - m * m) * 3.0f;
    return std::make_pair(int(exactThr), int(Reference(b.in).thr1));
  };
  const std::pair<int, int> same = bounds(81);
  ASSERT_EQ(same.first, same.second);
  Check("exact bound is the pass's own");
  const std::pair<int, int> differ = bounds(80);
  ASSERT_NE(differ.first, differ.second);
  Check("exact bound one below the pass's own");
}

TEST_F(SigmaTest, StatisticsDoNotDependOnTheConsoleOrTheAttempt) {
  // The figures are taken once; every attempt prints the same passes.
  StxRng rng(9);
  b.Fill(100);
  for (int k = 0; k < 2000; k++) b.At(int(rng.Next() % 1279), int(rng.Next() % 959)) = uint16_t(rng.Next() % 300);
  b.Attach();
  const StxSigmaStats st = Stx_SigmaStats();
  const std::string a = StxConsole([&] { Stx_SigmaReport(st, 3.25f); });
  const std::string again = StxConsole([&] { Stx_SigmaReport(st, 3.25f); });
  EXPECT_EQ(a, again);
  EXPECT_EQ(StxCount(a, StxBar("First Pass Sigma:         ")), 1u);
  EXPECT_EQ(StxCount(a, StxBar("Second Pass Sigma         ")), 1u);
}

}  // namespace
