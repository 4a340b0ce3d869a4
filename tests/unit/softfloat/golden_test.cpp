// golden_test.cpp - whole processing runs whose every output is recorded in
// tests/golden/: result code, plate bytes, focus figures and the complete
// console log. The same files are checked on every target, so the x86-64
// build and the ARM soft-float build must agree to the last bit and the last
// character (a NaN's sign included, which the two targets make differently).
//
// The frames are made here, with integer arithmetic only, so that the input
// is the same on every target before the pipeline's own floating point
// begins. To record the files anew (after a deliberate change of the
// pipeline's output), run the host build's test_softfloat with
// VANTREL_GOLDEN_UPDATE=1 and review the difference before committing it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "aisstx.h"
#include "auxdefs.h"
#include "support.h"

namespace {

// Integer-only pseudo-random numbers (a 32-bit linear congruential generator).
struct Lcg {
  uint32_t state;
  uint32_t next() {
    state = state * 1103515245u + 12345u;
    return state >> 8;
  }
  int32_t range(int32_t lo, int32_t hi) {
    return lo + static_cast<int32_t>(next() % static_cast<uint32_t>(hi - lo + 1));
  }
};

struct Star {
  int32_t x4, y4;  // centre in quarter pixels
  int32_t amp;     // peak above the sky
};

struct Field {
  const char *name;
  uint32_t seed;
  int32_t sky;       // sky level
  int32_t gradient;  // sky rise from the left edge to the right one
  int32_t noise;     // noise amplitude (uniform, +-noise)
  int32_t stars;     // stars placed at random
  int32_t ampLo, ampHi;
  bool qa;              // QA-test run with the parameters below
  uint8_t qaParams[7];  // box, radius, R1, R2, NMin, NMax, TMax
};

// A star's profile: a Moffat-like bell in integers, 1024 at the centre.
int32_t Profile(int32_t d2) {  // d2 in sixteenths of a square pixel
  const int64_t k = 72;
  return static_cast<int32_t>(1024 * k * k / ((k + d2) * (k + d2)));
}

std::vector<uint16_t> MakeFrame(const Field &f) {
  std::vector<int32_t> acc(AIS_FRAME_W * AIS_FRAME_H);
  Lcg rng{f.seed};
  for (uint32_t y = 0; y < AIS_FRAME_H; y++)
    for (uint32_t x = 0; x < AIS_FRAME_W; x++)
      acc[y * AIS_FRAME_W + x] = f.sky + f.gradient * static_cast<int32_t>(x) / static_cast<int32_t>(AIS_FRAME_W) +
                                 (f.noise > 0 ? rng.range(-f.noise, f.noise) : 0);
  for (int32_t s = 0; s < f.stars; s++) {
    Star st{rng.range(4 * 30, 4 * 1250), rng.range(4 * 25, 4 * 935), rng.range(f.ampLo, f.ampHi)};
    for (int32_t dy = -6; dy <= 6; dy++)
      for (int32_t dx = -6; dx <= 6; dx++) {
        int32_t px = st.x4 / 4 + dx, py = st.y4 / 4 + dy;
        if (px < 0 || py < 0 || px >= static_cast<int32_t>(AIS_FRAME_W) || py >= static_cast<int32_t>(AIS_FRAME_H))
          continue;
        int32_t ex = 4 * px - st.x4, ey = 4 * py - st.y4;
        acc[static_cast<size_t>(py) * AIS_FRAME_W + static_cast<size_t>(px)] +=
            st.amp * Profile(ex * ex + ey * ey) / 1024;
      }
  }
  std::vector<uint16_t> frame(acc.size());
  for (size_t i = 0; i < acc.size(); i++)
    frame[i] = static_cast<uint16_t>(acc[i] < 0 ? 0 : acc[i] > 65535 ? 65535 : acc[i]);
  return frame;
}

// A double as text that is the same wherever the bits are: hexadecimal
// floating point, and "nan" for any NaN (its sign carries no meaning).
std::string Exact(double v) {
  if (std::isnan(v)) return "nan";
  char buf[64];
  snprintf(buf, sizeof buf, "%a", v);
  return buf;
}

std::string Hex(const uint8_t *p, size_t n) {
  std::string out;
  char b[4];
  for (size_t i = 0; i < n; i++) {
    snprintf(b, sizeof b, "%02X", p[i]);
    out += b;
    if (i % 32 == 31 || i + 1 == n) out += '\n';
  }
  return out;
}

// One run and everything it leaves behind, as text.
std::string RunField(const Field &f) {
  std::vector<uint16_t> in = MakeFrame(f);
  std::vector<int32_t> hist(STX_HIST_BINS);
  std::vector<uint16_t> out(AIS_FRAME_W * AIS_FRAME_H, 0xBEEF);
  // Whatever an earlier run left must not show: a run without a star list
  // leaves the focus state as it was.
  Stx_ResetState();
  std::memset(StarList, 0, sizeof StarList);
  mFocx = mFocy = mR1Current = mR2Current = 0.0;
  AisQaTestB = f.qa ? 1 : 0;
  uint32_t *params[7] = {&AisBoxUT, &AisRadiusUT, &AisR1UT, &AisR2UT, &AisNMinUT, &AisNMaxUT, &AisTMaxUT};
  for (int i = 0; i < 7; i++) *params[i] = f.qaParams[i];
  uint32_t result = 0;
  std::string console = vtest::Capture([&] { result = Stx_StarXtract(in.data(), hist.data(), out.data()); });

  std::ostringstream s;
  s << "field " << f.name << "\n";
  s << "result " << result << "\n";
  s << "plate_count " << AisPlateCntUB << "\n";
  s << "plate\n" << Hex(Stx_PlateBytes(), AisPlateCntUB * AIS_PLATE_ENTRY_BYTES);
  s << "r1_result " << AisR1ResultUT << "\nr2_result " << AisR2ResultUT << "\n";
  s << "focus " << Exact(mFocx) << " " << Exact(mFocy) << " " << Exact(mR1Current) << " " << Exact(mR2Current) << "\n";
  s << "--- console\n" << console;
  return s.str();
}

std::string GoldenPath(const char *name) {
  std::string here = __FILE__;  // .../tests/unit/softfloat/golden_test.cpp
  std::string tests = here.substr(0, here.rfind("/unit/"));
  return tests + "/golden/" + name + ".txt";
}

// A normal field, a dense one (more stars than the plate holds), a sparse
// one whose first thresholds find too few regions (the detection retries
// with lower multipliers), a flat one (the sigma comes out not a number and
// every attempt fails), and a QA run on the normal field.
const Field kFields[] = {
    {"normal", 1, 600, 40, 12, 60, 300, 3000, false, {0, 0, 0, 0, 0, 0, 0}},
    {"dense", 2, 600, 0, 12, 400, 200, 2500, false, {0, 0, 0, 0, 0, 0, 0}},
    {"sparse", 3, 600, 0, 6, 3, 80, 120, false, {0, 0, 0, 0, 0, 0, 0}},
    {"flat", 4, 700, 0, 0, 0, 0, 0, false, {0, 0, 0, 0, 0, 0, 0}},
    {"qa", 1, 600, 40, 12, 60, 300, 3000, true, {8, 30, 15, 10, 0, 50, 200}},
};

class Golden : public ::testing::TestWithParam<Field> {};

TEST_P(Golden, RunMatchesTheRecord) {
  const Field &f = GetParam();
  std::string got = RunField(f);
  std::string path = GoldenPath(f.name);
  const char *update = std::getenv("VANTREL_GOLDEN_UPDATE");
  if (update != nullptr && std::strcmp(update, "1") == 0) {
    std::ofstream(path, std::ios::binary) << got;
    GTEST_SKIP() << "recorded " << path;
  }
  std::ifstream file(path, std::ios::binary);
  ASSERT_TRUE(file.good()) << "no record " << path << " (VANTREL_GOLDEN_UPDATE=1 makes it)";
  std::stringstream want;
  want << file.rdbuf();
  if (got == want.str()) return;
  // Point at the first line that differs rather than dumping both logs.
  std::istringstream a(got), b(want.str());
  std::string la, lb;
  int line = 0;
  while (true) {
    bool ha = static_cast<bool>(std::getline(a, la)), hb = static_cast<bool>(std::getline(b, lb));
    line++;
    if (!ha && !hb) break;
    if (!ha || !hb || la != lb) {
      ADD_FAILURE() << path << ":" << line << " differs\n  recorded: " << (hb ? lb : "<end>")
                    << "\n  this run: " << (ha ? la : "<end>");
      break;
    }
  }
  if (line > 0 && !HasFailure()) ADD_FAILURE() << path << ": differs in line endings";
}

INSTANTIATE_TEST_SUITE_P(Fields, Golden, ::testing::ValuesIn(kFields),
                         [](const ::testing::TestParamInfo<Field> &i) { return std::string(i.param.name); });

}  // namespace
