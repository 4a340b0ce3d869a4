// pipeline_test.cpp - the whole pipeline: stage order, result codes, the
// abort polls, QA mode, and synthetic star fields end to end.
#include <cmath>
#include <cstring>
#include <vector>

#include "stx_fixture.h"

namespace {

// Drives complete extraction runs on rendered frames and checks what they leave behind: the
// returned code, the global plate, star list and count, and the console text. A typical test fills
// the fixture's input buffer, sets the Ais globals that steer the run, calls Run, then reads rc
// and those globals. Rendered fields are cached and copied into the buffer, so no run can alter
// the cached frame. Aborts are raised from inside a run through a stage hook, because a flag set
// beforehand is cleared at the start.
constexpr int kStars = 40;

// A field of 40 stars on a sloping, noisy sky; rendered once.
struct Field {
  std::vector<StxStar> stars;
  std::vector<uint16_t> frame;
};
// The returned reference is to static storage and stays valid for the whole program; an empty
// frame marks a slot not yet rendered.
const Field &StarField(int32_t skyBase) {
  static Field fields[2];
  // Base 100 has its own slot and any other base shares slot 0, which holds whatever was rendered
  // there first. Callers must therefore keep to 800 and 100.
  Field &f = fields[skyBase == 100 ? 1 : 0];
  if (f.frame.empty()) {
    f.stars = StxMakeStars(7, kStars, 200000.0, 0.93, 1.5, 60.0, 30.0);
    f.frame.assign(size_t(STX_W) * STX_H, 0);
    StxSky sky;
    sky.base = skyBase;
    // QA mode skips the background removal, so this field must already look like a frame after it:
    // flat, at a level of about 100.
    if (skyBase == 100) sky.gxMilli = sky.gyMilli = 0;
    StxRenderField(f.frame.data(), sky, f.stars, 11);
  }
  return f;
}

class PipelineTest : public StxTest {
 protected:
  void LoadField(int32_t skyBase = 800) { b.in = StarField(skyBase).frame; }
};

// Returns the known labels in the order their lines appear, repeats included, so one vector
// comparison checks both which stages ran and their order. Labels match at the start of a line
// with their padding, so a change of spacing fails too.
std::vector<std::string> StageLabels(const std::string &con) {
  static const char *const labels[] = {"Estimating Background:    ",
                                       "Removing Background:      ",
                                       "First Pass Sigma:         ",
                                       "Second Pass Sigma         ",
                                       "Finding Stars:            ",
                                       "Creating Star List:       ",
                                       "Box=",
                                       "No star for the focus test."};
  std::vector<std::string> seen;
  size_t p = 0;
  while (p < con.size()) {
    size_t e = con.find('\n', p);
    // A last line without a newline still counts; p then becomes size + 1 and ends the loop.
    if (e == std::string::npos) e = con.size();
    const std::string line = con.substr(p, e - p);
    for (const char *l : labels)
      if (line.compare(0, strlen(l), l) == 0) seen.push_back(l);
    p = e + 1;
  }
  return seen;
}

TEST_F(PipelineTest, InitGivesTheStartState) {
  AisAbortProcessingB = 1;
  AisProcRsltUT = 4;
  AisPlateCntUB = 9;
  Stx_Init();
  EXPECT_EQ(AisAbortProcessingB, 0);
  EXPECT_EQ(AisProcRsltUT, uint32_t(AIS_RSLT_IDLE));
  EXPECT_EQ(AisPlateCntUB, 0u);
  Stx_AbortProcessing();
  EXPECT_EQ(AisAbortProcessingB, 1);
}

TEST_F(PipelineTest, StarFieldGivesTheInjectedStarsBrightestFirst) {
  LoadField();
  const Field &f = StarField(800);
  const std::string con = Run();
  ASSERT_EQ(rc, uint32_t(AIS_RSLT_COMPLETE));
  EXPECT_EQ(AisProcRsltUT, uint32_t(AIS_RSLT_CONTINUE)) << "10 is returned, not stored";
  ASSERT_GE(AisPlateCntUB, uint32_t(kStars));
  EXPECT_LE(AisPlateCntUB, uint32_t(kStars + 3)) << "few if any spurious stars";
  // Plate[i] is compared with injected star i directly, which works only while StxMakeStars hands
  // out its stars brightest first.
  for (int i = 0; i < kStars; i++) {
    EXPECT_NEAR(Plate[i].x, f.stars[size_t(i)].x, 0.25) << "star " << i;
    EXPECT_NEAR(Plate[i].y, f.stars[size_t(i)].y, 0.25) << "star " << i;
  }
  // StarList counts from 1 and Plate from 0, so the loop starts by comparing records 1 and 2.
  // Equal totals would fail.
  for (uint32_t i = 2; i <= AisPlateCntUB; i++) EXPECT_GT(StarList[i - 1].total, StarList[i].total);
  EXPECT_EQ(StageLabels(con),
            (std::vector<std::string>{"Estimating Background:    ", "Removing Background:      ",
                                      "First Pass Sigma:         ", "Second Pass Sigma         ",
                                      "Finding Stars:            ", "Creating Star List:       ", "Box="}));
  EXPECT_EQ(ImgInPUW, nullptr) << "the caller's buffers are not kept";
  EXPECT_EQ(ImgOutPUW, nullptr);
  EXPECT_EQ(ImgHistPSD, nullptr);
}

TEST_F(PipelineTest, RunIsRepeatableToTheByte) {
  std::string con[2];
  std::vector<uint8_t> plate[2];
  std::vector<StarRec> list[2];
  uint32_t r1[2], r2[2];
  AisBoxUT = 4;
  AisRadiusUT = 15;
  for (int k = 0; k < 2; k++) {
    StxRunBuffers fresh;
    // Loaded again for each run, because the first one has already removed the background in
    // place.
    b.in = StarField(800).frame;
    b.out = fresh.out;
    std::fill(b.out.begin(), b.out.end(), uint16_t(k * 0x5555));  // prior contents differ
    con[k] = Run();
    ASSERT_EQ(rc, uint32_t(AIS_RSLT_COMPLETE));
    // A plate entry is two 4-byte floats, so 40 stars make 320 bytes.
    plate[k].assign(Stx_PlateBytes(), Stx_PlateBytes() + AisPlateCntUB * 8);
    // The whole table is kept, not just the run's stars, so records left over from the first run
    // would show as a difference.
    list[k].assign(StarList, StarList + STX_STARS_MAX);
    r1[k] = AisR1ResultUT;
    r2[k] = AisR2ResultUT;
  }
  EXPECT_EQ(con[0], con[1]);
  EXPECT_EQ(plate[0], plate[1]);
  EXPECT_EQ(memcmp(list[0].data(), list[1].data(), sizeof(StarRec) * STX_STARS_MAX), 0);
  EXPECT_EQ(r1[0], r1[1]);
  EXPECT_EQ(r2[0], r2[1]);
  EXPECT_GT(r1[0], 10u) << "a star in the box is brighter than its surroundings";
}

TEST_F(PipelineTest, QaRunLeavesTheRawFrameUnchanged) {
  LoadField(100);
  const std::vector<uint16_t> raw = b.in;
  AisQaTestB = 1;
  const std::string con = Run();
  EXPECT_EQ(rc, uint32_t(AIS_RSLT_COMPLETE));
  EXPECT_TRUE(b.in == raw);
  EXPECT_EQ(StxCount(con, "Removing Background"), 0u);
  EXPECT_GE(AisPlateCntUB, uint32_t(kStars));
  const Field &f = StarField(100);
  EXPECT_NEAR(Plate[0].x, f.stars[0].x, 0.25);
  EXPECT_NEAR(Plate[0].y, f.stars[0].y, 0.25);
}

TEST_F(PipelineTest, QaRunOfAZeroFrameCompletesWithAnEmptyPlate) {
  b.Fill(0);
  AisQaTestB = 1;
  // A marker value: with a count of 0 the run must not write this entry.
  Plate[0] = {12.0f, 34.0f};
  const std::string con = Run();
  EXPECT_EQ(rc, uint32_t(AIS_RSLT_COMPLETE));
  EXPECT_EQ(AisPlateCntUB, 0u);
  EXPECT_EQ(Plate[0].x, 12.0f) << "entries beyond the count are untouched";
  EXPECT_EQ(StxCount(con, "Average: 0.0  Sigma: 0.0  Threshold: 4.0\n"), 1u);
  EXPECT_EQ(StxCount(con, "  Num Regions: 0\n"), 1u);
  EXPECT_EQ(StxCount(con, "No star for the focus test.\n"), 1u);
}

TEST_F(PipelineTest, AbortFlagSetBeforeTheRunIsCleared) {
  LoadField();
  AisAbortProcessingB = 1;
  Run();
  EXPECT_EQ(rc, uint32_t(AIS_RSLT_COMPLETE));
  EXPECT_EQ(AisAbortProcessingB, 0);
}

TEST_F(PipelineTest, DetectionFailureKeepsTheOldPlateButClearsTheCount) {
  LoadField();
  Run();
  ASSERT_EQ(rc, uint32_t(AIS_RSLT_COMPLETE));
  // 800 bytes are 100 entries of 8, the full length of the plate.
  const std::vector<uint8_t> before(Stx_PlateBytes(), Stx_PlateBytes() + 800);
  // Uniform 100 after the removal: no sigma, code 4 after five attempts.
  b.Fill(100);
  const std::string con = Run();
  EXPECT_EQ(rc, uint32_t(AIS_RSLT_NOSIGMA));
  EXPECT_EQ(AisPlateCntUB, 0u);
  EXPECT_EQ(std::vector<uint8_t>(Stx_PlateBytes(), Stx_PlateBytes() + 800), before);
  EXPECT_EQ(StxCount(con, "First Pass Sigma:"), 5u);
  // Five attempts print two passes each. The squares are summed in single precision: past 2^28 the
  // sum moves in steps of 32 or more, so adding 10000 raises it by only 9984. The mean square
  // drops below 100 * 100 and the root of the negative difference is nan. No sample passes a nan
  // threshold, so the second pass divides 0 by 0.
  EXPECT_EQ(StxCount(con, "Sigma: nan"), 10u);
  // The sign of a nan differs between processors and some C libraries print it, so the console
  // text must not depend on it.
  EXPECT_EQ(StxCount(con, "-nan"), 0u);
  EXPECT_EQ(StxCount(con, "No star for the focus test.\n"), 1u) << "the evaluation still ran";
}

TEST_F(PipelineTest, NullBuffersAreRefused) {
  EXPECT_EQ(Stx_StarXtract(nullptr, b.hist.data(), b.out.data()), uint32_t(AIS_RSLT_UNKNOWN));
  EXPECT_EQ(Stx_StarXtract(b.in.data(), nullptr, b.out.data()), uint32_t(AIS_RSLT_UNKNOWN));
  EXPECT_EQ(Stx_StarXtract(b.in.data(), b.hist.data(), nullptr), uint32_t(AIS_RSLT_UNKNOWN));
}

// ---- Abort polls --------------------------------------------------------------------
// The hook requests an abort at one point of a run; the run must stop at the
// next poll that follows it.
uint32_t gAbortStage;
// The hook receives only a stage and a position, so the point to abort at is passed through these
// two globals.
int32_t gAbortPos;
void AbortAt(uint32_t stage, int32_t pos) {
  if (stage == gAbortStage && pos == gAbortPos) Stx_AbortProcessing();
}

struct AbortCase {
  const char *name;
  uint32_t stage;
  int32_t pos;
  uint32_t code;
  // With both flags false the count must be 0, as detection clears it. The start value 5 differs
  // from 0 and from a real count of 40 or more, so the three outcomes cannot be confused.
  bool keepsCount;          // AisPlateCntUB still 5 (the value before the run)
  bool runCount;            // AisPlateCntUB the run's own count
  const char *lastPresent;  // console holds this ...
  const char *firstAbsent;  // ... and not this
};

TEST_F(PipelineTest, AbortIsPolledWhereTheRunSaysAndNowhereElse) {
  const AbortCase cases[] = {
      // Estimation: after the current column of blocks, no " Done.".
      {"estimation column", STX_STAGE_BACKGROUND, 600, AIS_RSLT_UNKNOWN, true, false, "Estimating Background:    \n",
       " Done."},
      {"estimation done", STX_STAGE_BACKGROUND, STX_POS_DONE, AIS_RSLT_ABORTED, true, false,
       "Estimating Background:    \n************************ Done.\n", "Removing"},
      // The removal runs to its end before the poll.
      {"removal row", STX_STAGE_SUBTRACT, 500, AIS_RSLT_ABORTED, true, false,
       "Removing Background:      \n************************ Done.\n", "First Pass"},
      // Sigma passes are not polled: the scan's first region search is.
      {"first pass", STX_STAGE_SIGMA1, 500, AIS_RSLT_ABORTED, false, false, "Finding Stars:", "Num Regions"},
      {"region scan", STX_STAGE_FINDSTARS, 640, AIS_RSLT_ABORTED, false, false, "Finding Stars:", "Num Regions"},
      {"after the scan", STX_STAGE_FINDSTARS, STX_POS_DONE, AIS_RSLT_ABORTED, false, false,
       "  Num Regions: ", "Creating Star List"},
      // The star list and the evaluation are not polled; the run ends after
      // the evaluation with the run's count.
      {"star list", STX_STAGE_STARLIST, 10, AIS_RSLT_ABORTED, false, true, "Box=", "\x01"},
      {"evaluation", STX_STAGE_FOCUS, STX_POS_DONE, AIS_RSLT_ABORTED, false, true, "Box=", "\x01"},
  };
  for (const AbortCase &c : cases) {
    SCOPED_TRACE(c.name);
    LoadField();
    Stx_Init();
    // Must follow Stx_Init, which sets the count to 0.
    AisPlateCntUB = 5;
    gAbortStage = c.stage;
    gAbortPos = c.pos;
    Stx_SetStageHook(AbortAt);
    const std::string con = Run();
    Stx_SetStageHook(nullptr);
    EXPECT_EQ(rc, c.code);
    if (c.keepsCount) {
      EXPECT_EQ(AisPlateCntUB, 5u);
    } else if (c.runCount) {
      EXPECT_GE(AisPlateCntUB, uint32_t(kStars));
    } else {
      EXPECT_EQ(AisPlateCntUB, 0u);
    }
    EXPECT_NE(con.find(c.lastPresent), std::string::npos);
    // The search starts at lastPresent, so text printed by earlier stages does not matter. The
    // cases with "\x01" expect nothing to be absent, as the console never prints that byte.
    EXPECT_EQ(con.find(c.firstAbsent, con.find(c.lastPresent)), std::string::npos);
    // After an abort during detection the evaluation has still run.
    if (c.stage >= STX_STAGE_SIGMA1 && c.stage <= STX_STAGE_FINDSTARS) {
      // The evaluation sees a count of 0 here, so it reports no star instead of a box.
      EXPECT_EQ(StxCount(con, "No star for the focus test.\n"), 1u);
    }
  }
}

}  // namespace
