// aisstx.h - star extraction: background, detection, star list, plate, focus.
//
// One call, Stx_StarXtract, turns a raw 1280 x 960 frame into the plate list
// (at most 100 star centroids, brightest first) and the two focus figures.
// The stages, in the order the pipeline runs them:
//
//   Stx_LargeMedianFilter   background estimate per 3 x 3 block (sliding
//                           histogram median) into the work frame
//   Stx_SubtractBackground  raw - estimate + 100, in place (not in QA mode)
//   Stx_ExtractStars        two sigma passes, threshold, 8-connected regions
//                           into the label map, up to five attempts; then
//   Stx_CreateStarList      star records, culling, sort, plate
//   Stx_EvalStar            focus test on star 1: Stx_FocusBoxStats (box, R1 / R2),
//                           Stx_FocusBoxReport, Stx_FocusVerdict
//
// Every whole-frame loop covers the working area, columns 0..1278 and rows
// 0..958; column 1279 and row 959 are only reached by the region growing and
// the focus box. All statistics are single precision, accumulated column by
// column in the order below; only the focus evaluation uses double.
//
// The module allocates nothing: it works in the caller's three buffers for
// the duration of one run, its static lists, and static local tables.
#pragma once

#include <cstdint>

#include "auxdefs.h"

// Result codes of a processing run.
enum {
  AIS_RSLT_IDLE = 0,
  AIS_RSLT_CONTINUE = 1,
  AIS_RSLT_DATARANGE = 2,
  AIS_RSLT_THRESHRANGE = 3,
  AIS_RSLT_NOSIGMA = 4,
  AIS_RSLT_MINPLATE = 5,
  AIS_RSLT_MAXPLATE = 6,
  AIS_RSLT_UNKNOWN = 7,
  AIS_RSLT_ABORTED = 8,
  AIS_RSLT_NOIMAGE = 9,
  AIS_RSLT_COMPLETE = 10,
};

// Geometry of the frames the pipeline works on.
constexpr int32_t STX_W = int32_t(AIS_FRAME_W);            // columns of a frame
constexpr int32_t STX_H = int32_t(AIS_FRAME_H);            // rows of a frame
constexpr int32_t STX_AREA_W = STX_W - 1;                  // working area: columns 0..1278
constexpr int32_t STX_AREA_H = STX_H - 1;                  //               rows 0..958
constexpr int32_t STX_HIST_BINS = 4096;                    // counters of the histogram area
constexpr uint32_t STX_HIST_BYTES = STX_HIST_BINS * 4;     // 16,384
constexpr int32_t STX_STARS_MAX = 25000;                   // records of StarList (0 unused)
constexpr int32_t STX_PLATE_MAX = int32_t(AIS_PLATE_MAX);  // entries of Plate
constexpr int32_t STX_REGION_CALLS = 100;                  // working invocations per search

// One star of the star list. While the list is accumulated varX / varY hold
// the sums of (v * column) * column and (v * row) * row; afterwards the
// variances about the centroid.
struct StarRec {
  float total;  // sum of v = pixel - background over the region
  float sumX;   // sum of v * column
  float sumY;   // sum of v * row
  float varX;
  float varY;
  float size;  // sqrt(varX + varY); 0 for a star of at most one pixel
  int32_t n;   // pixel count; 1 marks a star for removal
  float x;     // centroid column, sumX / total
  float y;     // centroid row, sumY / total
};

// One plate entry as it goes over the bus: x then y, IEEE 754 single
// precision, least significant byte first. This is also its memory layout on
// the little-endian targets this program is built for (ARM, x86-64), so the
// plate is sent straight from memory (Stx_PlateBytes).
struct PlateEntry {
  float x;  // centroid column
  float y;  // centroid row
};
static_assert(sizeof(PlateEntry) == AIS_PLATE_ENTRY_BYTES, "a plate entry is 8 bytes on the bus");

// --- Module state -------------------------------------------------------------
extern uint16_t *ImgInPUW;           // raw frame of the run (rewritten by the removal)
extern uint16_t *ImgOutPUW;          // work frame: background estimate, then labels
extern int32_t *ImgHistPSD;          // histogram area, STX_HIST_BINS counters
extern uint32_t AisProcRsltUT;       // code of the stage running or last run
extern uint8_t AisAbortProcessingB;  // 1 = stop the run at the next poll
extern uint32_t AisPlateCntUB;       // valid entries of Plate
extern uint32_t AisQaTestB;          // QA-test run: no background removal

extern StarRec StarList[STX_STARS_MAX];  // record 1 = star of the focus test
extern PlateEntry Plate[STX_PLATE_MAX];

// QA parameter set, each loaded from one request byte by the command monitor;
// 0 from start-up. Units in brackets.
extern uint32_t AisBoxUT;     // half size of the focus box [pixels]
extern uint32_t AisRadiusUT;  // centre disc: distance < AisRadiusUT/10 + 1
extern uint32_t AisR1UT;      // R1 must exceed AisR1UT / 10
extern uint32_t AisR2UT;      // R2 must reach AisR2UT / 10
extern uint32_t AisNMinUT;    // pixel count at least AisNMinUT * 100
extern uint32_t AisNMaxUT;    // pixel count at most AisNMaxUT * 100
extern uint32_t AisTMaxUT;    // total at most AisTMaxUT * 100
// The number of QA parameters, and setting them from their request bytes
// (one byte each, in the order above: box, radius, R1, R2, NMin, NMax,
// TMax), each widened to 32 bits.
constexpr int STX_QA_PARAMS = 7;
void Stx_SetQaParams(const uint8_t *bytes);
// Focus results of the last evaluation: R1 * 10 and R2 * 10, truncated;
// 0 for a figure that is not a number, 4294967295 for an infinite one.
extern uint32_t AisR1ResultUT;
extern uint32_t AisR2ResultUT;
// Focus state of the last evaluation: box centre and the two figures.
extern double mFocx, mFocy, mR1Current, mR2Current;

// Texts of the result codes 0..8 (row 9 is the completion text); each ends in
// a carriage return.
extern const char *const AisProcRsltTextAUB[10];

// --- Pipeline -----------------------------------------------------------------
// Runs the whole pipeline on the caller's buffers: `in` the raw frame
// (changed in place unless in QA mode), `hist` 16,384 bytes, `out` a frame
// of any prior contents. Returns 2, 3, 4, 7, 8 or 10.
uint32_t Stx_StarXtract(uint16_t *in, int32_t *hist, uint16_t *out);
// Start state: no abort requested, code 0, plate count 0.
void Stx_Init();
// The module's start state as the program begins (beside Aux_ResetState):
// Stx_Init's, and no QA mode, QA parameters, focus results and focus figures
// (mFocx, mFocy, mR1Current, mR2Current) 0, an empty plate, the progress bar at its start. The star list, a work area
// every run fills before it reads it, and the stage hook are left as they are.
void Stx_ResetState();
// Requests an abort; the run stops at its next poll.
void Stx_AbortProcessing();
// The plate in wire order: AisPlateCntUB * 8 valid bytes of 800.
const uint8_t *Stx_PlateBytes();

// --- Stages (called by Stx_StarXtract; public for tests and tools) -----------
void Stx_LargeMedianFilter(int32_t radius, float percent);
uint16_t Stx_FindMedian(int32_t lo, int32_t hi, int32_t count, float percent);
void Stx_SubtractBackground();
// Detection: the sigma figures once, then up to five attempts of threshold
// and region scan, then the star list; returns the plate count.
int32_t Stx_ExtractStars();
// The figures of the two sigma passes over the sample grid (columns 26, 29,
// ..., 1253, rows 19, 22, ..., 958). No console output.
struct StxSigmaStats {
  float mean1, sigma1, thr1;  // first pass, every sample
  float mean2, sigma2;        // second pass, the samples at or below thr1
};
StxSigmaStats Stx_SigmaStats();

// One attempt's console of the two passes (progress bars, figures); returns
// the detection threshold for the factor k.
float Stx_SigmaReport(const StxSigmaStats &st, float k);
// The region scan at threshold thr2 into the label map: the number of
// regions, -1 for more than 25,000, STX_REGIONS_ABORTED on an abort.
constexpr int32_t STX_REGIONS_ABORTED = -2;
int32_t Stx_FindStars(float thr2);
void Stx_FindRegion(int32_t x, int32_t y, float threshold, uint16_t label, int32_t *counter);
int RegionTest(int32_t x, int32_t y, float threshold);
void Stx_CreateStarList(int32_t *count, float background);
// Sort keys of the star list: the record's pixel count n, or its total.
constexpr int32_t STX_SORT_BY_PIXELS = 1;
constexpr int32_t STX_SORT_BY_TOTAL = 2;
// Records 1..count into descending order of the key (another key: no change).
void Stx_SortList(int32_t count, int32_t key);
void Stx_SwapStars(int32_t a, int32_t b);
// Next gap of the comb sort: the integer part of gap / 1.3.
int32_t Stx_SortNextGap(int32_t gap);
// The focus box: 2 * box pixels a side from (cx, cy) truncated minus box,
// clipped to the frame; its sums over values clamped to 4096 (all pixels,
// and those of the centre disc, distance < radius / 10 + 1), its peak and
// the ratios R1 = centre mean / box mean, R2 = peak / centre mean.
struct StxFocusBox {
  int64_t colFirst, colLast, rowFirst, rowLast;
  double avgCnt, avgAccum, ctrCnt, ctrAccum, peak;
  double average, center, r1, r2;
};
StxFocusBox Stx_FocusBoxStats(const uint16_t *frame, double cx, double cy, uint32_t box, uint32_t radius);
// The console of the box: its settings, the raw pixels and the sums.
void Stx_FocusBoxReport(const uint16_t *frame, const StxFocusBox &fb, double cx, double cy);
// The limits, figures and verdict of star n / t on the console; 1 for pass.
int Stx_FocusVerdict(const StxFocusBox &fb, int32_t n, float t);
// The focus test on star record 1 of the run's frame: statistics, console,
// results. Returns 1 for pass, 0 for fail (the verdict is console output only).
int Stx_EvalStar();

// --- Stage hook ----------------------------------------------------------------
// Called, when set, once when a stage begins (pos = STX_POS_START), after
// every step of a stage's outer loop (pos = the loop position just finished,
// after its progress marks and before any abort poll) and once when a stage
// completes (pos = STX_POS_DONE). Nothing on the
// device sets it; it lets a host tool or a test watch a run or request an
// abort at a chosen point.
enum {
  STX_STAGE_BACKGROUND = 1,  // pos = column of blocks
  STX_STAGE_SUBTRACT = 2,    // pos = row
  STX_STAGE_SIGMA1 = 3,      // pos = sampled column
  STX_STAGE_SIGMA2 = 4,      // pos = sampled column
  STX_STAGE_FINDSTARS = 5,   // pos = column of the region scan
  STX_STAGE_STARLIST = 6,    // pos = column of the accumulation
  STX_STAGE_FOCUS = 7,       // completion only
};
constexpr int32_t STX_POS_DONE = -1;
constexpr int32_t STX_POS_START = -2;
typedef void (*StxStageHookFn)(uint32_t stage, int32_t pos);
void Stx_SetStageHook(StxStageHookFn hook);

// The kernels of the run's loops (the background's rows of blocks, the
// removal, the band search of the region scan, the loader's read-back check)
// come in levels, each the set of their variants for one instruction set
// (stxkern.h); every level gives the same values. The board's build has only
// the board's level; a PC host has them all, up to the widest vectors the
// processor has, and takes the best one, or the one VANTREL_STX_LEVEL names
// ("board", "plain", "avx2", "avx512") when the processor has it.
// Stx_SetVectorLevel takes the best level at or below `level` (tests,
// comparisons) and returns it.
constexpr int32_t STX_VECTORS_BOARD = -1;
constexpr int32_t STX_VECTORS_PLAIN = 0;
constexpr int32_t STX_VECTORS_AVX2 = 1;
constexpr int32_t STX_VECTORS_AVX512 = 2;
constexpr int32_t STX_VECTORS_BEST = 2;
int32_t Stx_SetVectorLevel(int32_t level);
