// aisstx.cpp - star extraction: background estimate and removal, sigma
// threshold, region growing, star list, plate and focus evaluation, in the
// order of a run. The CPU-specific kernels of the loops are in stxkern.cpp.
//
// Results are fixed by single-precision rounding in a fixed order, so every
// sum below runs in the order the pipeline defines (column by column, rows
// ascending within a column); where memory is walked in another order, the
// operation is one whose result does not depend on it (integer counts,
// copies, clears).
#include "aisstx.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <type_traits>

#include "console.h"
#include "stxkern.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the plate is sent from memory: little-endian targets only");
static_assert(sizeof(StarRec) == 36, "StarRec holds nine 32-bit fields");

uint16_t *ImgInPUW = nullptr;
uint16_t *ImgOutPUW = nullptr;
int32_t *ImgHistPSD = nullptr;
uint32_t AisProcRsltUT = AIS_RSLT_IDLE;
uint8_t AisAbortProcessingB = 0;
uint32_t AisPlateCntUB = 0;
uint32_t AisQaTestB = 0;

StarRec StarList[STX_STARS_MAX];
PlateEntry Plate[STX_PLATE_MAX];

uint32_t AisBoxUT = 0;
uint32_t AisRadiusUT = 0;
uint32_t AisR1UT = 0;
uint32_t AisR2UT = 0;
uint32_t AisNMinUT = 0;
uint32_t AisNMaxUT = 0;
uint32_t AisTMaxUT = 0;
uint32_t AisR1ResultUT = 0;
uint32_t AisR2ResultUT = 0;
double mFocx = 0.0, mFocy = 0.0, mR1Current = 0.0, mR2Current = 0.0;

const char *const AisProcRsltTextAUB[10] = {
    "Process Idle\r",
    "Process Continue\r",
    "Image Data Out of Range\r",
    "Image Background Threshold Out of Range\r",
    "No Sigma Solution Found\r",
    "Exceeded Min Plate Requirement\r",
    "Exceeded Max Plate Requirement\r",
    "Unkown Error\r",
    "Processing Aborted\r",
    "Processing Complete\r",
};

namespace {

constexpr int32_t W = STX_W;
constexpr int32_t H = STX_H;
constexpr int32_t AW = STX_AREA_W;  // 1279 columns: 0..1278
constexpr int32_t AH = STX_AREA_H;  // 959 rows: 0..958
constexpr int32_t HMAX = STX_HIST_BINS - 1;

// Sigma sample grid: columns 26, 29, ..., 1253 and rows 19, 22, ..., 958.
constexpr int32_t SIG_C0 = 26, SIG_C1 = 1253, SIG_R0 = 19, SIG_R1 = 958;
constexpr float SIG_SAMPLES = 128740.0f;  // 410 columns x 314 rows
constexpr float THR_MAX = 700.0f;
constexpr int32_t REGIONS_MIN = 8;
constexpr int32_t REGIONS_MAX = 25000;
constexpr int32_t ATTEMPTS = 5;
// Labels are 16-bit; regions beyond this all share it. It lies above the
// star-list table, so such regions never become stars and never alias a
// region with a small label.
constexpr uint16_t LABEL_LAST = 0xFFFF;

StxStageHookFn StxHookPF = nullptr;
uint8_t StxMarkUB = 4;  // progress bar: next mark at p > StxMarkUB

static_assert(SIG_SAMPLES == float(((SIG_C1 - SIG_C0) / 3 + 1) * ((SIG_R1 - SIG_R0) / 3 + 1)), "sigma grid size");

inline void Hook(uint32_t stage, int32_t pos) {
  if (StxHookPF != nullptr) StxHookPF(stage, pos);
}

inline bool AbortRequested() { return AisAbortProcessingB != 0; }

// A NaN kept in module state is stored as the one quiet NaN, so that the
// state is the same bits on every target.
inline double Canon(double v) { return std::isnan(v) ? std::numeric_limits<double>::quiet_NaN() : v; }
inline float CanonF(float v) { return std::isnan(v) ? std::numeric_limits<float>::quiet_NaN() : v; }

// printf shows a NaN with its sign bit ("-nan"), and x86 and ARM make NaNs of
// opposite sign for 0/0 and the square root of a negative: every float the
// console shows goes through here, so that a NaN always reads "nan".
inline double Pf(double v) { return Canon(v); }

// Truncation toward zero, defined for every input: NaN gives 0, values
// beyond the range give its end.
inline uint32_t ToU32(double v) {
  if (!(v > 0.0)) return 0;
  if (v >= 4294967295.0) return 0xFFFFFFFFu;
  return uint32_t(v);
}
inline int32_t ToI32(double v) {
  if (std::isnan(v)) return 0;
  if (v <= -2147483648.0) return std::numeric_limits<int32_t>::min();
  if (v >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  return int32_t(v);
}

// --- Stage progress bar ---------------------------------------------------------
void BarStart(const char *label) {
  CONSOLE_PRINTF("%s\n", label);
  StxMarkUB = 4;
}
void BarStep(int32_t i, int32_t d) {
  const float p = float(i) / float(d) * 100.0f;
  const uint8_t pUB = uint8_t(ToU32(p));
  // p stays below 100 in every stage; the bound only keeps the 8-bit counter
  // from wrapping into an endless loop.
  while (pUB > StxMarkUB && StxMarkUB <= 248) {
    CONSOLE_PUTCHAR('*');
    StxMarkUB = uint8_t(StxMarkUB + 4);
  }
}
void BarDone() { CONSOLE_PRINTF(" Done.\n"); }

}  // namespace

// ================================================================================
// The run
// ================================================================================
void Stx_Init() {
  AisAbortProcessingB = 0;
  AisProcRsltUT = AIS_RSLT_IDLE;
  AisPlateCntUB = 0;
}

void Stx_ResetState() {
  Stx_Init();
  AisQaTestB = 0;
  AisBoxUT = AisRadiusUT = AisR1UT = AisR2UT = AisNMinUT = AisNMaxUT = AisTMaxUT = 0;
  AisR1ResultUT = AisR2ResultUT = 0;
  mFocx = mFocy = mR1Current = mR2Current = 0.0;
  memset(Plate, 0, sizeof Plate);
  StxMarkUB = 4;
}

void Stx_AbortProcessing() { AisAbortProcessingB = 1; }

void Stx_SetStageHook(StxStageHookFn hook) { StxHookPF = hook; }

void Stx_SetQaParams(const uint8_t *bytes) {
  uint32_t *const params[STX_QA_PARAMS] = {&AisBoxUT,  &AisRadiusUT, &AisR1UT,  &AisR2UT,
                                           &AisNMinUT, &AisNMaxUT,   &AisTMaxUT};
  for (int i = 0; i < STX_QA_PARAMS; i++) *params[i] = bytes[i];
}

const uint8_t *Stx_PlateBytes() { return reinterpret_cast<const uint8_t *>(Plate); }

uint32_t Stx_StarXtract(uint16_t *in, int32_t *hist, uint16_t *out) {
  AisAbortProcessingB = 0;
  if (in == nullptr || hist == nullptr || out == nullptr) {
    AisProcRsltUT = AIS_RSLT_UNKNOWN;
    return AIS_RSLT_UNKNOWN;
  }
  ImgInPUW = in;
  ImgHistPSD = hist;
  ImgOutPUW = out;
  // The buffers are the caller's and go stale with the run: forget them on
  // every way out.
  struct Forget {
    ~Forget() {
      ImgInPUW = nullptr;
      ImgHistPSD = nullptr;
      ImgOutPUW = nullptr;
    }
  } forget;

  AisProcRsltUT = AIS_RSLT_UNKNOWN;
  Stx_LargeMedianFilter(30, 50.0f);
  if (AisProcRsltUT != AIS_RSLT_CONTINUE) return AisProcRsltUT;
  // An abort seen once the estimation has returned ends an aborted run.
  if (AbortRequested()) return AIS_RSLT_ABORTED;
  if (AisQaTestB == 0) {
    Stx_SubtractBackground();
    if (AbortRequested()) return AIS_RSLT_ABORTED;
  }
  AisProcRsltUT = AIS_RSLT_UNKNOWN;
  AisPlateCntUB = uint32_t(Stx_ExtractStars());
  Stx_EvalStar();
  if (AbortRequested()) return AIS_RSLT_ABORTED;
  return AisProcRsltUT == AIS_RSLT_CONTINUE ? uint32_t(AIS_RSLT_COMPLETE) : AisProcRsltUT;
}

// ================================================================================
// Background estimate
// ================================================================================
// The estimate of a block is the percentile of the samples of its window
// (every third column and row, clamped to the frame's bounds lo..hi), found
// by the percentile search of Stx_FindMedian. Stx_LargeMedianFilter runs it
// in named steps: the global bounds (GlobalBounds), the layout choice
// (ChooseLayout), the blocks by columns (BlockColumn) or by rows
// (FastBlockTable, whose rows are the kernels' of stxkern.cpp), and the
// estimate written from the table of block values (WriteEstimate).
namespace {

inline int32_t Clamp(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

inline int32_t MedianTarget(int32_t count, float percent) { return ToI32(float(count) * percent / 100.0f); }

// Background bounds: at most this many samples may lie outside lo..hi.
constexpr int32_t TRIM = 272;

// Where the steps keep their values in the work frame: the clamped samples
// of the window columns (the plane, PW per row, or the column histograms of
// the rows of blocks) at its start, the block values (the table, one row of
// BLOCK_COLS values per step) at its end.
constexpr int32_t BLOCK_COLS = STX_BLOCK_COLS;             // 427 columns of blocks
constexpr int32_t BLOCK_STEPS = 1 + (AH - 3 - 2) / 3 + 1;  // first window + 319 steps
constexpr int32_t TABLE_AT = W * H - BLOCK_COLS * BLOCK_STEPS;
static_assert(AH * BLOCK_COLS <= TABLE_AT, "the plane and the table do not overlap");
static_assert(BLOCK_COLS * STX_FAST_STRIDE_MAX <= TABLE_AT, "the column histograms and the table do not overlap");

// The percentile search of Stx_FindMedian, kept incrementally for one column
// of blocks. C(v) is the sum of the counters above zero in lo..v (C(lo - 1)
// = 0); the search's result is the smallest v in lo - 1..hi with C(v) >=
// target, or hi when there is none. The window's counters change by one
// sample at a time, so the tracker keeps the last result m with C(m) and,
// per median, walks from m (StxWalkTo) only as far as the window has changed
// instead of walking up from lo again.
struct MedianTracker {
  int32_t *hist;
  int32_t lo, hi;
  int32_t m;    // last result
  int32_t cum;  // C(m)

  void Reset(int32_t *h, int32_t l, int32_t u) {
    hist = h;
    lo = l;
    hi = u;
    m = l - 1;
    cum = 0;
    memset(hist + lo, 0, sizeof(int32_t) * size_t(hi - lo + 1));
  }
  // Branch-free: whether a sample lies at or below m is as good as random.
  // (Inlined by force: an instrumented build keeps them calls otherwise.)
  void Add(int32_t v) {
    const int32_t k = hist[v];
    hist[v] = k + 1;
    cum += int32_t(k >= 0) & int32_t(v <= m);
  }
  void Remove(int32_t v) {
    const int32_t k = hist[v];
    hist[v] = k - 1;
    cum -= int32_t(k > 0) & int32_t(v <= m);
  }
  int32_t Find(int32_t target) {
    m = StxWalkTo(hist, lo, hi, m, &cum, target);
    return m;
  }
};

// Step 1, the global bounds: the histogram of every third column and row,
// trimmed by at most TRIM samples at each end. False when too few samples of
// 4095 or less are left to bound the windows.
bool GlobalBounds(const uint16_t *in, int32_t *hist, int32_t *loOut, int32_t *hiOut) {
  memset(hist, 0, sizeof(int32_t) * STX_HIST_BINS);
  // Counting does not depend on the order, so the rows are walked in memory
  // order.
  int32_t mn = HMAX, mx = 0;
  for (int32_t r = 0; r <= AH - 2; r += 3) {
    const uint16_t *row = in + r * W;
    for (int32_t c = 0; c <= AW - 1; c += 3) {
      const int32_t v = row[c];
      if (v > HMAX) {
        hist[HMAX]++;
      } else {
        hist[v]++;
        if (v < mn) mn = v;
        if (v > mx) mx = v;
      }
    }
  }
  int32_t lo = -1, hi = -1;
  for (int32_t v = mn, sum = 0; v <= HMAX; v++) {
    sum += hist[v];
    if (sum > TRIM) {
      lo = v;
      break;
    }
  }
  for (int32_t v = mx, sum = 0; v >= 0; v--) {
    sum += hist[v];
    if (sum > TRIM) {
      hi = v;
      break;
    }
  }
  *loOut = lo;
  *hiOut = hi;
  return lo >= 0 && hi >= 0 && lo <= hi;
}

// The window geometry of one run: its samples lie in the columns c = rho,
// rho + 3, ... (rho the residue of -radius, as every column of blocks starts
// at a multiple of 3), pw of them per row.
struct BgRun {
  const uint16_t *in;
  uint16_t *out;
  int32_t *hist;
  int64_t rad;
  float percent;
  int32_t lo, hi, rho, pw;
  uint16_t *plane;  // the clamped samples, pw per row (by columns of blocks)
  uint16_t *table;  // the block values
};

#if !defined(__SOFTFP__)
// Whether the 16-bit counters hold every window of this radius: a column's
// counter lies between -(rows leaving) and (first rows + rows entering), a
// block's is the sum over at most `members` columns.
bool FastBoundsHold(int64_t rad, int32_t members) {
  int64_t first = 0, adds = 0, removes = 0;
  for (int64_t r = 1; r <= rad && r <= AH - 1; r += 3) first++;
  for (int64_t y = 2; y <= AH - 3; y += 3) {
    if (y + rad >= 0 && y + rad <= AH - 1) adds++;
    if (y - rad >= 0 && y - rad <= AH - 1) removes++;
  }
  const int64_t perColumn = first + adds > removes ? first + adds : removes;
  return int64_t(members) * perColumn <= 32767;
}
#endif

// Step 2, the layout: the row kernel that finds the table by rows of blocks
// (the host's levels, where the span lo..hi has one and the radius and the
// 16-bit counters allow it), or null for the walk by columns of blocks.
StxBlockRowFn ChooseLayout(const BgRun &run) {
#if !defined(__SOFTFP__)
  const StxBlockRowFn fn = StxRowKernelFor(Stx_Kernels(), run.hi - run.lo + 1);
  if (fn == nullptr || run.rad < 0 || run.rad > AH - 1) return nullptr;
  const int32_t members = int32_t(2 * run.rad / 3) + 1 < run.pw ? int32_t(2 * run.rad / 3) + 1 : run.pw;
  return FastBoundsHold(run.rad, members) ? fn : nullptr;
#else
  (void)run;
  return nullptr;
#endif
}

#if !defined(__SOFTFP__)
// Step 3 by rows of blocks: fills table[t * BLOCK_COLS + bx] for every block
// with the row kernel `blockRow`, from one histogram per sample column (in
// the work frame's start). Every block's value depends only on its window's
// counters and count, so the blocks may be found in any order. All windows
// draw from the columns c = rho + 3j; a column's histogram follows the rows
// entering and leaving exactly as a column of blocks does (its counters may
// go negative as there), a block's histogram is the sum of its window's
// column histograms, and the next block to the right differs by one column
// leaving and one entering. The counters are 16-bit: ChooseLayout takes this
// path only where no sum can leave that range. Each block costs a few
// vector instructions per 32 bins, the column walk a fixed number of samples
// per block: the rows of blocks are faster up to a span that grows with the
// vector width, the column walk beyond it and on a target without vectors.
void FastBlockTable(const BgRun &run, StxBlockRowFn blockRow) {
  const uint16_t *in = run.in;
  int16_t *colHist = reinterpret_cast<int16_t *>(run.out);
  const int64_t rad = run.rad;
  const int32_t lo = run.lo, hi = run.hi, rho = run.rho, pw = run.pw;
  const int32_t bins = hi - lo + 1;
  // The sparse kernel, beyond the dense span, walks only the chunks that
  // hold counters.
  const bool sparse = bins > Stx_Kernels().denseBins;
  const int32_t stride = (bins + STX_CHUNK - 1) & ~(STX_CHUNK - 1);
  memset(colHist, 0, sizeof(int16_t) * size_t(pw) * size_t(stride));
  // Window of block bx: plane columns bx - q .. bx - q + k, inside 0..pw - 1.
  const int32_t k = int32_t(2 * rad / 3);
  const int32_t q = int32_t((rad + rho) / 3);
  auto col = [&](int32_t j) { return colHist + size_t(j) * size_t(stride); };
  // For the sparse kernel, which chunks of each column have a counter not 0:
  // per chunk the number of such counters, and a bit per chunk.
  constexpr int32_t CHUNKS = STX_FAST_STRIDE_MAX / STX_CHUNK;
  uint8_t live[BLOCK_COLS * CHUNKS];
  uint64_t occ[BLOCK_COLS];
  static_assert(CHUNKS <= 64, "a chunk's bit in 64");
  memset(live, 0, sizeof live);
  memset(occ, 0, sizeof occ);
  auto bump = [&](int32_t j, int32_t u, int16_t d) {
    int16_t &cnt = col(j)[u];
    const int16_t before = cnt;
    cnt = int16_t(before + d);
    if (sparse) {
      const int32_t c = u / STX_CHUNK;
      uint8_t &z = live[j * CHUNKS + c];
      z = uint8_t(z + int32_t(cnt != 0) - int32_t(before != 0));
      occ[j] = (occ[j] & ~(uint64_t(1) << c)) | (uint64_t(z != 0) << c);
    }
  };
  auto rowOp = [&](int64_t r, int16_t d) {
    const uint16_t *row = in + r * W + rho;
    for (int32_t j = 0; j < pw; j++) bump(j, Clamp(row[3 * j], lo, hi) - lo, d);
  };
  auto rowSwap = [&](int64_t rOut, int64_t rIn) {
    const uint16_t *p = in + rOut * W + rho;
    const uint16_t *a = in + rIn * W + rho;
    for (int32_t j = 0; j < pw; j++) {
      bump(j, Clamp(p[3 * j], lo, hi) - lo, -1);
      bump(j, Clamp(a[3 * j], lo, hi) - lo, 1);
    }
  };
  alignas(64) static const int16_t none[STX_FAST_STRIDE_MAX] = {};
  int32_t rows = 0;  // rows in every column's window (entered less left)
  // Each block's sample count is its columns times the rows: the targets of
  // a row of blocks change only with the rows, near the top and the bottom.
  int32_t cols[BLOCK_COLS], target[BLOCK_COLS];
  for (int32_t bx = 0; bx < BLOCK_COLS; bx++) {
    const int32_t j0 = bx - q < 0 ? 0 : bx - q;
    const int32_t j1 = bx - q + k < pw - 1 ? bx - q + k : pw - 1;
    cols[bx] = j1 >= j0 ? j1 - j0 + 1 : 0;
  }
  int32_t targetRows = -1;
  const StxBlockRowJob job = {colHist, none, stride, bins, pw, q, k, BLOCK_COLS, lo, target, occ};
  uint16_t *const table = run.table;
  auto row = [&](int32_t t) {
    if (rows != targetRows) {
      targetRows = rows;
      for (int32_t bx = 0; bx < BLOCK_COLS; bx++) target[bx] = MedianTarget(cols[bx] * rows, run.percent);
    }
    blockRow(job, t > 0 ? table + (t - 1) * BLOCK_COLS : nullptr, table + t * BLOCK_COLS);
  };
  for (int64_t r = 1; r <= rad && r <= AH - 1; r += 3) {
    rowOp(r, 1);
    rows++;
  }
  row(0);
  for (int32_t y = 2, t = 1; y <= AH - 3; y += 3, t++) {
    const int64_t rr = int64_t(y) - rad;
    const int64_t ra = int64_t(y) + rad;
    const bool leaves = rr >= 0 && rr <= AH - 1;
    const bool enters = ra >= 0 && ra <= AH - 1;
    if (leaves && enters) {
      rowSwap(rr, ra);
    } else {
      if (leaves) rowOp(rr, -1), rows--;
      if (enters) rowOp(ra, 1), rows++;
    }
    row(t);
  }
}
#endif

// Targets by sample count: every column of blocks goes through much the
// same counts, and on the board each target is a few library calls.
struct TargetCache {
  static constexpr int32_t SLOTS = 64;
  float percent;
  int32_t n[SLOTS], t[SLOTS];
  int32_t lastN = -1, last = 0;

  explicit TargetCache(float p) : percent(p) {
    for (int32_t i = 0; i < SLOTS; i++) n[i] = -1;
  }
  int32_t For(int32_t count) {
    if (count == lastN) return last;
    lastN = count;
    const int32_t slot = (count < 0 ? -count : count) % SLOTS;
    if (n[slot] != count) {
      n[slot] = count;
      t[slot] = MedianTarget(count, percent);
    }
    last = t[slot];
    return last;
  }
};

// Step 3 by columns of blocks: the column of blocks at x, from the plane
// (kPlane: its value goes to the table) or, in place, from the frame (its
// value goes straight to the estimate's pixels).
// The tracker is the function's own, so that the compiler knows the
// histogram's stores leave it alone, and the step is a function of its own:
// inlined into the stage's loop, the board's registers held the stage's
// other values too, and its sample loops spilled (3 M instructions a run).
template <bool kPlane>
__attribute__((noinline)) void BlockColumn(const BgRun &run, int32_t x, TargetCache &targets) {
  const int64_t rad = run.rad;
  const int32_t lo = run.lo, hi = run.hi, pw = run.pw;
  MedianTracker med;
  med.Reset(run.hist, lo, hi);
  int32_t n = 0;
  // Columns x + dx, dx = -radius, -radius + 3, ... <= radius, inside 0..1278.
  int64_t cs = int64_t(x) - rad;
  if (cs < 0) cs += 3 * ((-cs + 2) / 3);
  int64_t ce = int64_t(x) + rad;
  if (ce > AW - 1) ce = AW - 1;
  const int32_t c0 = int32_t(cs < 0 ? 0 : cs);
  const int32_t c1 = int32_t(ce < -1 ? -1 : ce);
  const int32_t x1 = x + 2 > AW - 1 ? AW - 1 : x + 2;
  const int32_t cols = c1 >= c0 ? (c1 - c0) / 3 + 1 : 0;  // samples per row
  const int32_t j0 = cols > 0 ? (c0 - run.rho) / 3 : 0;   // their first plane column
  auto rowAt = [&](int64_t r) { return kPlane ? run.plane + r * pw + j0 : run.in + r * W + c0; };
  auto sample = [&](const uint16_t *p, int32_t j) { return kPlane ? int32_t(p[j]) : Clamp(p[3 * j], lo, hi); };
  auto put = [&](int32_t t, int32_t r0, int32_t r1, uint16_t m) {
    if (kPlane) {
      run.table[t * BLOCK_COLS + x / 3] = m;
    } else {
      for (int32_t r = r0; r <= r1; r++)
        for (int32_t c = x; c <= x1; c++) run.out[r * W + c] = m;
    }
  };

  // The window's samples of row r, in or out. The tracker's counters and
  // its running count do not depend on the order of the changes, so a row
  // leaving and a row entering are walked side by side. (Skipping a sample
  // that leaves and enters with the same value would be right too, but on
  // an ordinary sky the test costs more than it saves.)
  auto addRow = [&](int64_t r) {
    const uint16_t *p = rowAt(r);
    for (int32_t j = 0; j < cols; j++) med.Add(sample(p, j));
    n += cols;
  };
  auto removeRow = [&](int64_t r) {
    const uint16_t *p = rowAt(r);
    for (int32_t j = 0; j < cols; j++) med.Remove(sample(p, j));
    n -= cols;
  };
  auto replaceRow = [&](int64_t rOut, int64_t rIn) {
    const uint16_t *p = rowAt(rOut);
    const uint16_t *q = rowAt(rIn);
    for (int32_t j = 0; j < cols; j++) {
      med.Remove(sample(p, j));
      med.Add(sample(q, j));
    }
  };

  // First window: rows 1, 4, 7, ... up to radius (and 958).
  for (int64_t r = 1; r <= rad && r <= AH - 1; r += 3) addRow(r);
  put(0, 0, 2, uint16_t(med.Find(targets.For(n))));

  // Slide down the column of blocks: row y - radius leaves, y + radius enters.
  for (int32_t y = 2, t = 1; y <= AH - 3; y += 3, t++) {
    const int64_t rr = int64_t(y) - rad;
    const int64_t ra = int64_t(y) + rad;
    const bool leaves = rr >= 0 && rr <= AH - 1;
    const bool enters = ra >= 0 && ra <= AH - 1;
    if (leaves && enters) {
      replaceRow(rr, ra);
    } else {
      if (leaves) removeRow(rr);
      if (enters) addRow(ra);
    }
    put(t, y, y + 2 > AH - 1 ? AH - 1 : y + 2, uint16_t(med.Find(targets.For(n))));
  }
}

// Step 4: the estimate of columns 0..lastCol from the table, row by row:
// value t covers rows 0 and 1 (t = 0) or rows 3t - 1 .. 3t + 1, and columns
// x .. x + 2 of its column of blocks. Writing row r never reaches a table
// value that a later row needs (the row's values are read first). The
// frame's last column and row, kept aside in keepRow and keepCol, are put
// back.
STX_ALWAYS_INLINE void WriteEstimate(const BgRun &run, int32_t lastCol, const uint16_t *keepRow,
                                     const uint16_t *keepCol) {
  uint16_t rowBlocks[BLOCK_COLS];
  uint16_t *out = run.out;
  for (int32_t r = 0; r <= AH - 1; r++) {
    const int32_t t = r < 2 ? 0 : 1 + (r - 2) / 3;
    memcpy(rowBlocks, run.table + t * BLOCK_COLS, sizeof rowBlocks);
    uint16_t *orow = out + r * W;
    int32_t c = 0;
    for (int32_t bx = 0; c + 2 <= lastCol; bx++, c += 3) {
      const uint16_t m = rowBlocks[bx];
      orow[c] = m;
      orow[c + 1] = m;
      orow[c + 2] = m;
    }
    for (; c <= lastCol; c++) orow[c] = rowBlocks[c / 3];
  }
  memcpy(out + AH * W, keepRow, sizeof(uint16_t) * W);
  for (int32_t r = 0; r < AH; r++) out[r * W + W - 1] = keepCol[r];
}

}  // namespace

void Stx_LargeMedianFilter(int32_t radius, float percent) {
  BarStart("Estimating Background:    ");
  Hook(STX_STAGE_BACKGROUND, STX_POS_START);
  BgRun run;
  run.in = ImgInPUW;
  run.out = ImgOutPUW;
  run.hist = ImgHistPSD;
  if (!GlobalBounds(run.in, run.hist, &run.lo, &run.hi)) {
    CONSOLE_PRINTF("ERR: Image data out of range\n");
    AisProcRsltUT = AIS_RSLT_DATARANGE;
    return;
  }
  // Window geometry in 64 bits so that any radius is safe.
  run.rad = radius;
  run.percent = percent;
  run.rho = int32_t(((-run.rad) % 3 + 3) % 3);
  run.pw = (AW - 1 - run.rho) / 3 + 1;  // 427 or 426
  run.plane = run.out;
  run.table = run.out + TABLE_AT;

  // The samples are taken clamped to lo..hi, each by 42 windows or so: they
  // are clamped once, into the plane, and the block values go to the table;
  // the estimate is written from the table once every block is known. An
  // abort seen after a column of blocks leaves the estimate of the columns
  // done (the rest of the work frame then holds scratch); with an abort
  // pending on entry the estimate is written in place, so that only the
  // first column of blocks is touched.
  const bool inPlace = AbortRequested();
  const StxBlockRowFn blockRow = inPlace ? nullptr : ChooseLayout(run);
  uint16_t keepRow[W], keepCol[AH];
  if (!inPlace) {
    memcpy(keepRow, run.out + AH * W, sizeof keepRow);
    for (int32_t r = 0; r < AH; r++) keepCol[r] = run.out[r * W + W - 1];
  }
#if !defined(__SOFTFP__)
  if (blockRow != nullptr) FastBlockTable(run, blockRow);
#endif
  if (!inPlace && blockRow == nullptr) {
    for (int32_t r = 0; r < AH; r++) {
      const uint16_t *row = run.in + r * W + run.rho;
      uint16_t *prow = run.plane + r * run.pw;
      for (int32_t j = 0; j < run.pw; j++, row += 3) prow[j] = uint16_t(Clamp(*row, run.lo, run.hi));
    }
  }

  TargetCache targets(percent);
  for (int32_t x = 0; x <= AW - 1; x += 3) {
    if (inPlace)
      BlockColumn<false>(run, x, targets);
    else if (blockRow == nullptr)
      BlockColumn<true>(run, x, targets);
    BarStep(x, AW);
    Hook(STX_STAGE_BACKGROUND, x);
    if (AbortRequested()) {
      if (!inPlace) WriteEstimate(run, x + 2 > AW - 1 ? AW - 1 : x + 2, keepRow, keepCol);
      return;
    }
  }
  if (!inPlace) WriteEstimate(run, AW - 1, keepRow, keepCol);
  BarDone();
  AisProcRsltUT = AIS_RSLT_CONTINUE;
  Hook(STX_STAGE_BACKGROUND, STX_POS_DONE);
}

uint16_t Stx_FindMedian(int32_t lo, int32_t hi, int32_t count, float percent) {
  const int32_t target = MedianTarget(count, percent);
  // The search never leaves lo..hi nor the histogram area: within the
  // estimation the counters above zero in lo..hi add up to at least count, so
  // the bound at hi changes no result there. The counters below index 0 add
  // nothing: a target above 0 is first reached at index 0 or later, and a
  // target of 0 or less at lo - 1.
  const int32_t limit = hi < HMAX ? hi : HMAX;
  if (target <= 0 || lo > limit) return uint16_t(int64_t(lo) - 1);
  if (limit < 0) return uint16_t(limit);
  const int32_t first = lo > 0 ? lo : 0;
  int64_t cum = 0;
  return uint16_t(StxWalkTo(ImgHistPSD, first, limit, first - 1, &cum, int64_t(target)));
}

// ================================================================================
// Background removal
// ================================================================================
void Stx_SubtractBackground() {
  BarStart("Removing Background:      ");
  Hook(STX_STAGE_SUBTRACT, STX_POS_START);
  uint16_t *in = ImgInPUW;
  const uint16_t *est = ImgOutPUW;
  const StxSubtractFn subtractRow = Stx_Kernels().subtract;
  for (int32_t y = 0; y <= AH - 1; y++) {
    uint16_t *row = in + y * W;
    subtractRow(row, est + y * W, AW);
    BarStep(y, AH);
    Hook(STX_STAGE_SUBTRACT, y);
  }
  BarDone();
  Hook(STX_STAGE_SUBTRACT, STX_POS_DONE);
}

// ================================================================================
// Sigma figures
// ================================================================================
namespace {

// The sigma passes' sums. Where floating point is a library call (the
// board), the integer form; elsewhere the float operations themselves. Both
// give the same bits (tests/unit/aisstx/sigma_test.cpp).
#if defined(__SOFTFP__)
struct SigmaSum : StxFloatSum {
  void Add(uint32_t p) { AddSmall(p); }  // a 16-bit value
};
#else
struct SigmaSum {
  float value = 0.0f;
  void Add(uint32_t p) { value += float(p); }
  void AddSquare(uint32_t v) { value += float(v) * float(v); }
  float Value() const { return value; }
};
#endif

}  // namespace

namespace {

// For an integer v, v <= thr1 exactly when v <= the integer part of thr1
// (-1: no value is, NaN included; 65535: every one is).
int32_t TakeMax(float thr1) {
  if (thr1 >= 65535.0f) return 65535;
  if (thr1 >= 0.0f) return int32_t(thr1);
  return -1;
}

void FirstFigures(StxSigmaStats *st, float sum1, float sq1) {
  st->mean1 = sum1 / SIG_SAMPLES;
  st->sigma1 = std::sqrt(sq1 / SIG_SAMPLES - st->mean1 * st->mean1);
  st->thr1 = st->mean1 + st->sigma1 * 3.0f;
}

void SecondFigures(StxSigmaStats *st, float sum2, float sq2, int32_t taken) {
  st->mean2 = sum2 / float(taken);
  st->sigma2 = std::sqrt(sq2 / float(taken) - st->mean2 * st->mean2);
}

// The second pass over the samples at or below takeMax, column by column.
void SecondPass(const uint16_t *in, int32_t takeMax, StxSigmaStats *st) {
  SigmaSum sum2, sq2;
  int32_t taken = 0;
  for (int32_t c = SIG_C0; c <= SIG_C1; c += 3) {
    for (int32_t r = SIG_R0; r <= SIG_R1; r += 3) {
      const int32_t iv = in[r * W + c];
      if (iv <= takeMax) {
        const uint32_t v = uint32_t(iv);
        sum2.Add(v);
        sq2.AddSquare(v);
        taken++;
      }
    }
  }
  SecondFigures(st, sum2.Value(), sq2.Value(), taken);
}

#if !defined(__SOFTFP__)
// Both passes in one walk of the grid, the second at the bound `guess`: four
// sums in single precision, each in the passes' order, that do not wait for
// one another. A sample the second pass does not take adds 0.0f there, which
// leaves a sum of non-negative values as it was. With `exactSums` the
// plain sums are left out: the caller has them as integers.
template <bool exactSums>
void BothPasses(const uint16_t *in, int32_t guess, float *sum1, float *sq1, float *sum2, float *sq2, int32_t *taken,
                uint32_t *isum2) {
  float s1 = 0.0f, q1 = 0.0f, s2 = 0.0f, q2 = 0.0f;
  int32_t n2 = 0;
  uint32_t i2 = 0;
  for (int32_t c = SIG_C0; c <= SIG_C1; c += 3) {
    for (int32_t r = SIG_R0; r <= SIG_R1; r += 3) {
      const uint32_t v = in[r * W + c];
      const float fv = float(v);
      const float p = fv * fv;
      const bool take = int32_t(v) <= guess;
      q1 += p;
      q2 += take ? p : 0.0f;
      n2 += take ? 1 : 0;
      if (exactSums) {
        i2 += take ? v : 0u;
      } else {
        s1 += fv;
        s2 += take ? fv : 0.0f;
      }
    }
  }
  *sum1 = s1;
  *sq1 = q1;
  *sum2 = s2;
  *sq2 = q2;
  *taken = n2;
  *isum2 = i2;
}
#endif

}  // namespace

StxSigmaStats Stx_SigmaStats() {
  const uint16_t *in = ImgInPUW;
  StxSigmaStats st;
#if defined(__SOFTFP__)
  // First pass over every sample, column by column, rows ascending.
  SigmaSum sum1, sq1;
  for (int32_t c = SIG_C0; c <= SIG_C1; c += 3) {
    for (int32_t r = SIG_R0; r <= SIG_R1; r += 3) {
      const uint32_t v = in[r * W + c];
      sum1.Add(v);
      sq1.AddSquare(v);
    }
  }
  FirstFigures(&st, sum1.Value(), sq1.Value());
  // Second pass over the samples at or below the first threshold.
  SecondPass(in, TakeMax(st.thr1), &st);
#else
  // The sums as integers first, in any order. A float sum of integers is
  // exact while it stays at or below 2^24: the plain sums then equal the
  // integer ones. The figures of these exact sums give the second pass's
  // bound as it most likely comes out; both passes then run in one walk,
  // and should the bound of the first pass's own sums differ, the second
  // pass runs again with that one.
  uint64_t s1 = 0, q1 = 0;
  for (int32_t r = SIG_R0; r <= SIG_R1; r += 3) {
    const uint16_t *row = in + r * W;
    for (int32_t c = SIG_C0; c <= SIG_C1; c += 3) {
      const uint64_t v = row[c];
      s1 += v;
      q1 += v * v;
    }
  }
  const bool exactSums = s1 <= (uint64_t(1) << 24);
  StxSigmaStats guessSt;
  FirstFigures(&guessSt, float(s1), float(q1));
  const int32_t guess = TakeMax(guessSt.thr1);
  float sum1, sq1, sum2, sq2;
  int32_t taken;
  uint32_t isum2;
  if (exactSums) {
    BothPasses<true>(in, guess, &sum1, &sq1, &sum2, &sq2, &taken, &isum2);
    sum1 = float(s1);
    sum2 = float(isum2);  // at most s1: exact as well
  } else {
    BothPasses<false>(in, guess, &sum1, &sq1, &sum2, &sq2, &taken, &isum2);
  }
  FirstFigures(&st, sum1, sq1);
  if (TakeMax(st.thr1) == guess)
    SecondFigures(&st, sum2, sq2, taken);
  else
    SecondPass(in, TakeMax(st.thr1), &st);
#endif
  return st;
}

float Stx_SigmaReport(const StxSigmaStats &st, float k) {
  BarStart("First Pass Sigma:         ");
  Hook(STX_STAGE_SIGMA1, STX_POS_START);
  for (int32_t c = SIG_C0; c <= SIG_C1; c += 3) {
    BarStep(c, SIG_C1 + 1);
    Hook(STX_STAGE_SIGMA1, c);
  }
  BarDone();
  Hook(STX_STAGE_SIGMA1, STX_POS_DONE);
  CONSOLE_PRINTF("Average: %1.1f  Sigma: %1.1f  Threshold: %1.1f\n", Pf(st.mean1), Pf(st.sigma1), Pf(st.thr1));

  BarStart("Second Pass Sigma         ");
  Hook(STX_STAGE_SIGMA2, STX_POS_START);
  for (int32_t c = SIG_C0; c <= SIG_C1; c += 3) {
    BarStep(c, SIG_C1 + 1);
    Hook(STX_STAGE_SIGMA2, c);
  }
  BarDone();
  Hook(STX_STAGE_SIGMA2, STX_POS_DONE);
  const float thr2 = st.sigma2 < 1.0f ? st.mean2 + 4.0f : st.mean2 + k * st.sigma2;
  CONSOLE_PRINTF("Average: %1.1f  Sigma: %1.1f  Threshold: %1.1f\n", Pf(st.mean2), Pf(st.sigma2), Pf(thr2));
  return thr2;
}

// ================================================================================
// Regions
// ================================================================================
namespace {
// A pixel cannot join a region when it is at most the integer threshold or
// already carries a label.
inline bool Blocked(const uint16_t *img, const uint16_t *lab, int32_t x, int32_t y, uint16_t thr) {
  const int32_t i = y * W + x;
  return img[i] <= thr || lab[i] != 0;
}

// RegionTest's form of the threshold: truncated to an unsigned integer, kept
// to 16 bits.
inline uint16_t RegionThr(float threshold) { return uint16_t(ToU32(threshold)); }

// One vertical run per invocation, recursing only across columns; depth and
// work are bounded by the search's invocation counter.
void Grow(const uint16_t *img, uint16_t *lab, int32_t x, int32_t y, uint16_t thr, uint16_t label, int32_t *counter) {
  *counter += 1;
  if (*counter > STX_REGION_CALLS) return;
  if (x < 0 || x > W - 1 || y < 0 || y > H - 1) return;
  if (Blocked(img, lab, x, y, thr)) return;
  int32_t r = y;
  while (r >= 0 && !Blocked(img, lab, x, r, thr)) {
    lab[r * W + x] = label;
    r--;
  }
  const int32_t top = r;  // blocking row, or -1
  r = y + 1;
  while (r <= AH - 1 && !Blocked(img, lab, x, r, thr)) {
    lab[r * W + x] = label;
    r++;
  }
  const int32_t bottom = r;  // blocking row, or 959 (960 for a run begun in row 959)
  const int32_t m0 = top < 0 ? 0 : top;
  const int32_t m1 = bottom > H - 1 ? H - 1 : bottom;
  if (x > 0) {
    for (int32_t m = m0; m <= m1; m++)
      if (!Blocked(img, lab, x - 1, m, thr)) Grow(img, lab, x - 1, m, thr, label, counter);
  }
  if (x < W - 1) {
    for (int32_t m = m0; m <= m1; m++)
      if (!Blocked(img, lab, x + 1, m, thr)) Grow(img, lab, x + 1, m, thr, label, counter);
  }
}

}  // namespace

int RegionTest(int32_t x, int32_t y, float threshold) {
  if (x < 0 || x > W - 1 || y < 0 || y > H - 1) return 1;
  return Blocked(ImgInPUW, ImgOutPUW, x, y, RegionThr(threshold)) ? 1 : 0;
}

void Stx_FindRegion(int32_t x, int32_t y, float threshold, uint16_t label, int32_t *counter) {
  Grow(ImgInPUW, ImgOutPUW, x, y, RegionThr(threshold), label, counter);
}

namespace {

// Candidate rows of the scan, per column of the working area: bit b of a
// column's word is set when some pixel of rows BAND * b .. BAND * b + BAND - 1
// of that column is above the seed threshold. The scan walks only those
// bands of a column; the rows it leaves out hold no pixel that passes the
// seed test, so it seeds the same regions in the same order as a walk down
// every row. Labels are written only at pixels above the region threshold,
// which is the seed threshold for every threshold the scan is run at (0 to
// 700), so once the scan has run on a cleared map the star list too finds
// every label of the working area among the candidates of the set bands.
constexpr int32_t BAND = STX_BAND;
typedef StxBandBits BandBits;

// A scan's candidates: its band words, and the row masks its walk found in
// the set bands (bit r: row BAND * b + r above the seed threshold), in the
// walk's order, as far as their room goes.
struct ScanCands {
  BandBits bits[AW];
  uint16_t *masks;
  int32_t room;
  int32_t count;  // masks found; above `room`, only the band words hold
};

// The candidates of the last scan of this detection, valid for the label
// map it left; null outside Stx_ExtractStars (every label map must then be
// walked whole).
const ScanCands *StxCandP = nullptr;

inline int32_t LowestBit(BandBits m) {
  const uint32_t lo = uint32_t(m);
  return lo != 0 ? __builtin_ctz(lo) : 32 + __builtin_ctz(uint32_t(m >> 32));
}

// Calls fn(x, y) for every candidate of `c`, column by column, rows
// ascending: the rows of its masks where it has them all, else every row of
// its set bands; every pixel of the working area when `c` is null.
template <class F>
STX_ALWAYS_INLINE void ForCandidates(const ScanCands *c, F &&fn) {
  const bool masked = c != nullptr && c->count <= c->room;
  int32_t k = 0;
  for (int32_t x = 0; x < AW; x++) {
    BandBits m = c != nullptr ? c->bits[x] : ~BandBits(0);
    while (m != 0) {
      const int32_t b = LowestBit(m);
      m &= m - 1;
      const int32_t y0 = b * BAND;
      if (y0 >= AH) break;
      uint32_t rows = masked ? c->masks[k++] : 0xFFFFu;
      while (rows != 0) {
        const int32_t y = y0 + __builtin_ctz(rows);
        rows &= rows - 1;
        if (y >= AH) break;
        fn(x, y);
      }
    }
  }
}

// The band words of the frame for the seed threshold `above` (-1: every
// pixel passes, 65535: none does).
void SeedBands(const uint16_t *in, int32_t above, BandBits *bits) {
  if (above < 0 || above >= 65535) {
    const BandBits all = above < 0 ? ~BandBits(0) : BandBits(0);
    for (int32_t x = 0; x < AW; x++) bits[x] = all;
    return;
  }
  Stx_Kernels().bands(in, uint16_t(above), bits);
}

// The region scan at threshold thr2. With `seeds`, the number of regions
// begun in each column is kept there; with `replay` as well, the scan is
// not done again but replayed from those numbers: the label map already
// holds what the same scan on the same frame leaves, and the console, the
// hook calls and the abort polls (one after each region's search) come in
// the same order as the scan's own. `cand` receives the candidates of the
// scan (on a replay it holds those of the scan replayed).
// Not inlined: the instruction count of scripts/bench --arm finds the scan
// by its entry.
__attribute__((noinline)) int32_t ScanRegions(float thr2, int32_t *seeds, bool replay, ScanCands *cand) {
  const uint16_t *in = ImgInPUW;
  uint16_t *lab = ImgOutPUW;
  // The whole label map is cleared, column 1279 and row 959 included, so
  // that the region growing finds them unlabelled on every attempt whatever
  // the work frame held.
  BarStart("Finding Stars:            ");
  Hook(STX_STAGE_FINDSTARS, STX_POS_START);
  if (!replay) memset(lab, 0, sizeof(uint16_t) * size_t(W) * size_t(H));
  CONSOLE_PRINTF("Threshold: %1.1f\n", Pf(thr2));
  // Seed test, v > thr2 in single precision: for an integer v that is
  // v > the integer part of thr2 (thr2 >= 0), always (thr2 < 0), never
  // (NaN).
  int32_t seedAbove = 65535;  // no 16-bit value passes
  if (thr2 < 0.0f)
    seedAbove = -1;
  else if (thr2 < 65535.0f)
    seedAbove = int32_t(thr2);
  const uint16_t thrU = RegionThr(thr2);
  if (!replay) {
    SeedBands(in, seedAbove, cand->bits);
    cand->count = 0;
  }
  int32_t regions = 0;
  for (int32_t x = 0; x <= AW - 1; x++) {
    if (replay) {
      for (int32_t k = 0; k < seeds[x]; k++) {
        regions++;
        if (AbortRequested()) return STX_REGIONS_ABORTED;
      }
    } else {
      const int32_t before = regions;
      BandBits m = cand->bits[x];
      while (m != 0) {
        const int32_t b = LowestBit(m);
        m &= m - 1;
        const int32_t y0 = b * BAND;
        if (y0 >= AH) break;
        const int32_t y1 = y0 + BAND < AH ? y0 + BAND : AH;
        uint32_t rows = 0;
        for (int32_t y = y0; y < y1; y++) {
          const int32_t i = y * W + x;
          if (int32_t(in[i]) > seedAbove) {
            rows |= 1u << (y - y0);
            if (lab[i] == 0) {
              regions++;
              int32_t counter = 0;
              const uint16_t label = regions > int32_t(LABEL_LAST) ? LABEL_LAST : uint16_t(regions);
              Grow(in, lab, x, y, thrU, label, &counter);
              if (AbortRequested()) return STX_REGIONS_ABORTED;
            }
          }
        }
        if (cand->count < cand->room) cand->masks[cand->count] = uint16_t(rows);
        cand->count++;
      }
      if (seeds != nullptr) seeds[x] = regions - before;
    }
    BarStep(x, AW);
    Hook(STX_STAGE_FINDSTARS, x);
  }
  BarDone();
  CONSOLE_PRINTF("  Num Regions: %d\n", regions);
  if (regions > REGIONS_MAX) regions = -1;
  Hook(STX_STAGE_FINDSTARS, STX_POS_DONE);
  if (AbortRequested()) return STX_REGIONS_ABORTED;
  return regions;
}

}  // namespace

int32_t Stx_FindStars(float thr2) {
  ScanCands cand;
  cand.masks = nullptr;
  cand.room = 0;
  return ScanRegions(thr2, nullptr, false, &cand);
}

// --- Detection with its retry policy ---------------------------------------------------
int32_t Stx_ExtractStars() {
  float k = AisQaTestB != 0 ? 3.0f : 3.25f;
  // The frame does not change between attempts, so both sigma passes give
  // the same figures every time: they are taken once, and every attempt
  // shows the passes' console output with them.
  const StxSigmaStats st = Stx_SigmaStats();
  // An attempt at the very threshold of the one before (the quiet sky's
  // mean + 4, or no number) scans the same frame the same way: it is
  // replayed from the region counts per column that the first scan kept in
  // the histogram area, which the detection does not use otherwise.
  int32_t *seeds = ImgHistPSD;
  // The masks go behind the seed counts.
  ScanCands cand;
  cand.masks = seeds != nullptr ? reinterpret_cast<uint16_t *>(seeds + AW) : nullptr;
  cand.room = seeds != nullptr ? (STX_HIST_BINS - AW) * 2 : 0;
  cand.count = 0;
  bool scanned = false;
  uint32_t lastThr = 0;
  bool accepted = false;
  for (int32_t attempt = 0; attempt < ATTEMPTS && !accepted; attempt++) {
    const float thr2 = Stx_SigmaReport(st, k);
    if (thr2 > THR_MAX) {
      AisProcRsltUT = AIS_RSLT_THRESHRANGE;
      return 0;
    }
    uint32_t thrBits;
    memcpy(&thrBits, &thr2, sizeof thrBits);
    const bool replay = seeds != nullptr && scanned && thrBits == lastThr;
    const int32_t regions = ScanRegions(thr2, seeds, replay, &cand);
    scanned = true;
    lastThr = thrBits;
    if (regions == STX_REGIONS_ABORTED) return 0;
    if (AisQaTestB != 0 || regions >= REGIONS_MIN) {
      accepted = true;
    } else if (regions == -1) {
      k = k + 1.25f;
    } else {
      k = k - 0.5f;
    }
  }
  if (!accepted) {
    AisProcRsltUT = AIS_RSLT_NOSIGMA;
    return 0;
  }
  int32_t count = 0;
  // The label map is the last scan's, on a map it cleared: its labels lie
  // among that scan's candidates.
  StxCandP = &cand;
  Stx_CreateStarList(&count, st.mean2);
  StxCandP = nullptr;
  AisProcRsltUT = AIS_RSLT_CONTINUE;
  return count;
}

// ================================================================================
// Star list and plate
// ================================================================================
namespace {
inline bool KeyGreater(const StarRec &a, const StarRec &b, int32_t key) {
  return key == STX_SORT_BY_PIXELS ? a.n > b.n : a.total > b.total;
}
}  // namespace

void Stx_CreateStarList(int32_t *count, float background) {
  // Pixel count, then star number, per label.
  static uint16_t labelTab[STX_STARS_MAX];
  const uint16_t *in = ImgInPUW;
  const uint16_t *lab = ImgOutPUW;
  // Within a detection, the candidates of its last scan; otherwise the whole
  // map.
  const ScanCands *cand = StxCandP;

  BarStart("Creating Star List:       ");
  Hook(STX_STAGE_STARLIST, STX_POS_START);
  memset(labelTab, 0, sizeof labelTab);
  memset(StarList, 0, sizeof StarList);

  // Counting is order-free (16-bit increments); the pixels that are not
  // candidates hold no label.
  CONSOLE_PUTS("Step 1...");
  int32_t maxLabel = 0;
  ForCandidates(cand, [&](int32_t x, int32_t y) {
    const uint16_t l = lab[y * W + x];
    if (l != 0 && l < STX_STARS_MAX) {
      labelTab[l]++;
      if (l > maxLabel) maxLabel = l;
    }
  });

  // The entries above the greatest label seen are 0 and stay so.
  CONSOLE_PUTS("Step 2...");
  int32_t stars = 0;
  for (int32_t l = 0; l <= maxLabel; l++) {
    if (labelTab[l] > 1) {
      stars++;
      labelTab[l] = uint16_t(stars);
    } else {
      labelTab[l] = 0;
    }
  }

  // Accumulation: each star's sums take its pixels column by column, rows
  // ascending within a column, as the candidates are visited.
  CONSOLE_PUTS("Step 3...");
  ForCandidates(cand, [&](int32_t x, int32_t y) {
    const int32_t i = y * W + x;
    const uint16_t l = lab[i];
    if (l == 0 || l >= STX_STARS_MAX || labelTab[l] == 0) return;
    StarRec &st = StarList[labelTab[l]];
    const float v = float(in[i]) - background;
    const float fx = float(x);
    const float fy = float(y);
    st.total += v;
    st.n += 1;
    st.sumX += v * fx;
    st.sumY += v * fy;
    st.varX += (v * fx) * fx;
    st.varY += (v * fy) * fy;
  });
  for (int32_t x = 0; x <= AW - 1; x++) {
    BarStep(x, AW);
    Hook(STX_STAGE_STARLIST, x);
  }
  BarDone();
  CONSOLE_PRINTF("  Initial Stars: %d\n", stars);

  for (int32_t s = 1; s <= stars; s++) {
    StarRec &st = StarList[s];
    st.x = st.sumX / st.total;
    st.y = st.sumY / st.total;
    st.varX = (st.varX - (st.x * st.x) * st.total) / st.total;
    st.varY = (st.varY - (st.y * st.y) * st.total) / st.total;
    st.size = st.n <= 1 ? 0.0f : CanonF(std::sqrt(st.varX + st.varY));
  }
  for (int32_t s = 1; s <= stars; s++) {
    StarRec &st = StarList[s];
    if (st.x < 26.0f || st.x > 1254.0f || st.y < 19.0f || st.y > 960.0f) st.n = 1;
    if (st.size == 0.0f) st.n = 1;
  }

  CONSOLE_PRINTF("  Culling one-pixel stars: ");
  Stx_SortList(stars, STX_SORT_BY_PIXELS);
  while (stars > 0 && StarList[stars].n <= 2) stars--;
  CONSOLE_PRINTF("%d\n", stars);

  Stx_SortList(stars, STX_SORT_BY_TOTAL);
  if (stars > STX_PLATE_MAX) stars = STX_PLATE_MAX;
  CONSOLE_PRINTF("  Final Plate Star Count (n < 100 ) : %d\n", stars);

  for (int32_t s = 1; s <= stars; s++) {
    const StarRec &st = StarList[s];
    const unsigned rx = uint16_t(ToU32(double(st.x) + 0.5));
    const unsigned ry = uint16_t(ToU32(double(st.y) + 0.5));
    CONSOLE_PRINTF("%04x, %04x : %3.1f, %3.1f  N=%d Total=%1.0f\n", rx, ry, Pf(st.x), Pf(st.y), st.n, Pf(st.total));
    Plate[s - 1].x = st.x;
    Plate[s - 1].y = st.y;
  }
  *count = stars;
  Hook(STX_STAGE_STARLIST, STX_POS_DONE);
}

int32_t Stx_SortNextGap(int32_t gap) { return int32_t(double(gap) / 1.3); }

void Stx_SwapStars(int32_t a, int32_t b) {
  if (a < 0 || b < 0 || a >= STX_STARS_MAX || b >= STX_STARS_MAX) return;
  const StarRec t = StarList[a];
  StarList[a] = StarList[b];
  StarList[b] = t;
}

void Stx_SortList(int32_t count, int32_t key) {
  if (key != STX_SORT_BY_PIXELS && key != STX_SORT_BY_TOTAL) return;
  if (count > STX_STARS_MAX - 1) count = STX_STARS_MAX - 1;
  if (count < 1) return;
  // Comb sort of records 0..count into ascending order; the last pass (gap
  // 1) walks back after each exchange.
  int32_t gap = count / 2;
  while (gap != 0) {
    int32_t i = gap;
    while (i <= count) {
      const int32_t j = i - gap;
      if (KeyGreater(StarList[j], StarList[i], key)) {
        Stx_SwapStars(j, i);
        if (gap == 1 && j != 0) i = j - 1;
      }
      i++;
    }
    gap = Stx_SortNextGap(gap);
  }
  // Records 1..count into descending order.
  for (int32_t a = 1, b = count; a < b; a++, b--) Stx_SwapStars(a, b);
}

// ================================================================================
// Focus evaluation
// ================================================================================
StxFocusBox Stx_FocusBoxStats(const uint16_t *frame, double cx, double cy, uint32_t box, uint32_t radius) {
  StxFocusBox fb{};
  const int64_t X = ToI32(cx);
  const int64_t Y = ToI32(cy);
  const int64_t B = box;
  // The box is clipped to the frame: positions outside it are neither read
  // nor printed nor counted.
  fb.colFirst = X - B < 0 ? 0 : X - B;
  fb.colLast = X + B - 1 > W - 1 ? W - 1 : X + B - 1;
  fb.rowFirst = Y - B < 0 ? 0 : Y - B;
  fb.rowLast = Y + B - 1 > H - 1 ? H - 1 : Y + B - 1;

  const double rlim = double(radius) / 10.0 + 1.0;
  for (int64_t r = fb.rowFirst; r <= fb.rowLast; r++) {
    const uint16_t *row = frame + r * W;
    for (int64_t c = fb.colFirst; c <= fb.colLast; c++) {
      const uint16_t w = row[c];
      const double v = w > 4096 ? 4096.0 : double(w);
      const double dx = double(c) - cx;
      const double dy = double(r) - cy;
      const double d = std::sqrt(dx * dx + dy * dy);
      fb.avgCnt += 1.0;
      fb.avgAccum += v;
      if (d < rlim) {
        fb.ctrCnt += 1.0;
        fb.ctrAccum += v;
      }
      if (v > fb.peak) fb.peak = v;
    }
  }
  fb.average = fb.avgAccum / fb.avgCnt;
  fb.center = fb.ctrAccum / fb.ctrCnt;
  fb.r2 = fb.peak / fb.center;
  fb.r1 = fb.center / fb.average;
  return fb;
}

void Stx_FocusBoxReport(const uint16_t *frame, const StxFocusBox &fb, double cx, double cy) {
  CONSOLE_PRINTF("Box=%d, Readius=%d\n", int(AisBoxUT), int(AisRadiusUT));
  CONSOLE_PRINTF("Center: %1.1f,%1.1f  Radius: %d  BoxSz: %d\n", Pf(cx), Pf(cy), int(AisRadiusUT), int(AisBoxUT));
  CONSOLE_PRINTF("       ");
  for (int64_t c = fb.colFirst; c <= fb.colLast; c++) CONSOLE_PRINTF("[%03d]", int(c));
  CONSOLE_PRINTF("\n");
  for (int64_t r = fb.rowFirst; r <= fb.rowLast; r++) {
    CONSOLE_PRINTF("[%03d]  ", int(r));
    const uint16_t *row = frame + r * W;
    for (int64_t c = fb.colFirst; c <= fb.colLast; c++) CONSOLE_PRINTF("%03X  ", unsigned(row[c]));
    CONSOLE_PRINTF("\n");
  }
  CONSOLE_PRINTF(
      "Average: %1.1f  AvgAccum: %1.1f  AvgCnt: %1.1f  Center: %1.1f  CtrAccum %1.1f"
      "  CtrCnt %1.1f\n",
      Pf(fb.average), Pf(fb.avgAccum), Pf(fb.avgCnt), Pf(fb.center), Pf(fb.ctrAccum), Pf(fb.ctrCnt));
}

int Stx_FocusVerdict(const StxFocusBox &fb, int32_t n, float t) {
  const double r1min = double(AisR1UT) / 10.0;
  const double r2min = double(AisR2UT) / 10.0;
  const long long nMin = (long long)AisNMinUT * 100;
  const long long nMax = (long long)AisNMaxUT * 100;
  const long long tMax = (long long)AisTMaxUT * 100;
  CONSOLE_PRINTF("TMin=%1.1f, TMax=%1.1f, R1=%1.1f, R2=%1.1f, NMin=%lld, NMax=%lld, TMax=%lld\n", 3000.0, 5000.0, r1min,
                 r2min, nMin, nMax, tMax);

  const double r1 = fb.r1;
  const double r2 = fb.r2;
  CONSOLE_PRINTF("Peak=%1.1f R1=%1.1f R2=%1.1f N=%d\n", Pf(fb.peak), Pf(r1), Pf(r2), n);
  CONSOLE_PRINTF("N=%d  T=%1.1f  ", n, Pf(t));
  CONSOLE_PRINTF("P=%1.0f  ", Pf(fb.peak));

  int pass = 0;
  if (!(r1 > r1min)) {
    CONSOLE_PRINTF("R1=%1.1f\nR1 is below threshold.\n", Pf(r1));
  } else {
    CONSOLE_PRINTF("R1=%1.1f  ", Pf(r1));
    if (n < nMin) {
      CONSOLE_PRINTF("\nN is less than threshold.\rFinal focus test failed.\n");
    } else if (n > nMax) {
      CONSOLE_PRINTF("\nN is greater than threshold.\rFinal focus test failed.\n");
      CONSOLE_PRINTF("Final focus test failed. Refocus.\n");
    } else if (!(r2 >= r2min)) {
      CONSOLE_PRINTF("R2=%1.1f\nT is less than threshold.\n", Pf(r2));
    } else if (t > float(tMax)) {
      CONSOLE_PRINTF("R2=%1.1f\nT is greater than threshold.\n", Pf(r2));
    } else {
      CONSOLE_PRINTF("R2=%1.1f\n", Pf(r2));
      pass = 1;
    }
  }
  return pass;
}

int Stx_EvalStar() {
  Hook(STX_STAGE_FOCUS, STX_POS_START);
  // Record 1 is a star of this run only when the run's plate holds one; an
  // earlier run's star or an empty record would give figures of nothing.
  if (AisPlateCntUB == 0 || ImgInPUW == nullptr) {
    CONSOLE_PUTS("No star for the focus test.");
    mR1Current = std::numeric_limits<double>::quiet_NaN();
    mR2Current = std::numeric_limits<double>::quiet_NaN();
    AisR1ResultUT = 0;
    AisR2ResultUT = 0;
    Hook(STX_STAGE_FOCUS, STX_POS_DONE);
    return 0;
  }
  const StarRec &st = StarList[1];
  const double cx = double(st.x) + 0.5;
  const double cy = double(st.y) + 0.5;
  mFocx = cx;
  mFocy = cy;
  const StxFocusBox fb = Stx_FocusBoxStats(ImgInPUW, cx, cy, AisBoxUT, AisRadiusUT);
  Stx_FocusBoxReport(ImgInPUW, fb, cx, cy);
  mR2Current = Canon(fb.r2);
  mR1Current = Canon(fb.r1);
  const int pass = Stx_FocusVerdict(fb, st.n, st.total);
  AisR1ResultUT = ToU32(fb.r1 * 10.0);
  AisR2ResultUT = ToU32(fb.r2 * 10.0);
  Hook(STX_STAGE_FOCUS, STX_POS_DONE);
  return pass;
}
