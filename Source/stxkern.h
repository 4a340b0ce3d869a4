// stxkern.h - the processing run's CPU-specific kernels, one table per
// level.
//
// The star extraction (aisstx.cpp) and the loader's read-back check
// (ais.cpp) spend most of their time in a few integer loops: a row of
// background blocks, the background removal, the band search of the region
// scan and the read-back range. Each loop has one body here; a level is the
// set of variants of all of them compiled for one instruction set:
//
//   board   the board's own forms: no row kernel (the background walks its
//           columns of blocks), and pixel pairs in 32-bit words for the
//           removal, the band search and the range. The only level of the
//           board's build; the host compiles it too, so that it is tested
//           and fuzzed there.
//   plain   the host's baseline instruction set
//   avx2    256-bit vectors
//   avx512  512-bit vectors, and the sparse row kernel for wide spans
//
// Every level gives the same results, bit for bit: the variants perform the
// same integer operations. One table is in use; it is chosen once, on first
// use, as the best level the processor offers, limited by the environment
// variable VANTREL_STX_LEVEL (a level's name) when it is set, and
// Stx_SetVectorLevel switches it as a whole.
#pragma once

#include <cstddef>
#include <cstdint>

#include "aisstx.h"

// The x86-64 variants: compiled wherever the compiler targets x86-64 with
// hardware floating point, GCC and clang alike (both know the target
// attributes).
#if defined(__x86_64__) && !defined(__SOFTFP__)
#define STX_X86_VARIANTS 1
#else
#define STX_X86_VARIANTS 0
#endif

// Integer loops of whole rows, which the host compiler vectorizes (GCC's
// default at -O2 leaves a loop that needs a remainder unvectorized; clang
// vectorizes such loops at -O2 by itself). The arithmetic is the same on
// every target.
#if defined(__GNUC__) && !defined(__clang__) && !defined(__SOFTFP__)
#define STX_VECTORIZE __attribute__((optimize("tree-vectorize", "vect-cost-model=dynamic")))
#else
#define STX_VECTORIZE
#endif

// Bodies that each level's variant of a loop inlines, so that they take its
// instruction set.
#define STX_ALWAYS_INLINE inline __attribute__((always_inline))

// --- Background: rows of blocks --------------------------------------------------
// The histograms of the rows of blocks are walked in chunks of 32 16-bit
// counters, a shape the compiler turns into a few vector instructions of any
// width; their strides are whole chunks (the counters past the last bin stay
// 0).
constexpr int32_t STX_CHUNK = 32;
// The widest span of bins any row kernel takes.
constexpr int32_t STX_FAST_BINS = 2048;
constexpr int32_t STX_FAST_STRIDE_MAX = (STX_FAST_BINS + STX_CHUNK - 1) / STX_CHUNK * STX_CHUNK;
constexpr int32_t STX_BLOCK_COLS = (STX_AREA_W - 1) / 3 + 1;  // 427 columns of blocks

// One row of blocks: what it reads and where its values go.
struct StxBlockRowJob {
  const int16_t *colHist;  // pw column histograms of `stride` counters
  const int16_t *none;     // `stride` zero counters: a column outside the frame
  int32_t stride, bins, pw, q, k, blockCols, lo;
  const int32_t *target;  // per block
  const uint64_t *occ;    // per column: bit c set where chunk c has a counter not 0
};
using StxBlockRowFn = void (*)(const StxBlockRowJob &job, const uint16_t *above, uint16_t *trow);

// --- Region scan: bands ------------------------------------------------------------
// Bit b of a column's band word is set when some pixel of rows STX_BAND * b
// .. STX_BAND * b + STX_BAND - 1 of that column (within the working area) is
// above the seed threshold.
constexpr int32_t STX_BAND = 16;
constexpr int32_t STX_BANDS = (STX_AREA_H + STX_BAND - 1) / STX_BAND;  // 60
static_assert(STX_BANDS <= 64, "a column's bands fit in 64 bits");
typedef uint64_t StxBandBits;

// The kernels' signatures.
// row[x] = raw - estimate + 100, limited to 0..65535, for x in 0..n - 1.
using StxSubtractFn = void (*)(uint16_t *row, const uint16_t *erow, int32_t n);
// bits[x] for x in 0..1278: the bands of column x with a pixel above `a`.
using StxBandsFn = void (*)(const uint16_t *frame, uint16_t a, StxBandBits *bits);
// The least and greatest of pix[0..n) folded into *lo and *hi, and whether
// file[0..n) equals pix[0..n).
using StxCheckFn = bool (*)(const uint16_t *pix, const uint16_t *file, size_t n, unsigned *lo, unsigned *hi);

// One level's kernels.
struct StxKernels {
  int32_t level;     // STX_VECTORS_*
  const char *name;  // as VANTREL_STX_LEVEL names it
  // Row of blocks, taken for spans of bins up to maxBins (0: never; the
  // columns of blocks are walked instead): the dense kernel up to denseBins,
  // the sparse one beyond.
  StxBlockRowFn blockRow;
  int32_t maxBins;
  StxBlockRowFn sparseRow;
  int32_t denseBins;
  StxSubtractFn subtract;
  StxBandsFn bands;
  StxCheckFn check;
};

// What every table must satisfy; each table is checked when it is built
// (at compile time). Every span up to maxBins has a kernel that is there.
constexpr bool StxKernelsValid(const StxKernels &k) {
  return k.subtract != nullptr && k.bands != nullptr && k.check != nullptr && k.name != nullptr && k.maxBins >= 0 &&
         k.maxBins <= STX_FAST_BINS && (k.maxBins == 0 || k.blockRow != nullptr) && k.denseBins <= k.maxBins &&
         (k.maxBins == k.denseBins || k.sparseRow != nullptr);
}

// The row kernel for a span of `bins`, or null when the level takes none
// for it (then the columns of blocks are walked).
inline StxBlockRowFn StxRowKernelFor(const StxKernels &k, int32_t bins) {
  if (bins > k.maxBins) return nullptr;
  return bins > k.denseBins ? k.sparseRow : k.blockRow;
}

// The table in use.
const StxKernels &Stx_Kernels();
// The table of `level` when this build has it and the processor runs it,
// else null.
const StxKernels *Stx_KernelsAt(int32_t level);
// The level named `name` (as VANTREL_STX_LEVEL takes it), or -2 for none,
// and the name of a level ("?" for none); a level has its name whether or
// not this build or processor has it.
int32_t Stx_LevelByName(const char *name);
const char *Stx_LevelName(int32_t level);

// --- The percentile search ---------------------------------------------------------
// C(v) is the sum of the counters above zero in h[first..v] (C(first - 1) =
// 0). Given a start m in first - 1..last with cum = C(m), the smallest v in
// first - 1..last with C(v) >= target, or last when there is none; *cum
// then holds C(v), summed in S. The estimate's definition (Stx_FindMedian) walks up from
// first - 1; the incremental forms start where the last result was.
template <class T, class S>
STX_ALWAYS_INLINE int32_t StxWalkTo(const T *h, int32_t first, int32_t last, int32_t m, S *cum, S target) {
  S c = *cum;
  if (c >= target) {
    while (m >= first && c - (h[m] > 0 ? S(h[m]) : S(0)) >= target) {
      c -= h[m] > 0 ? S(h[m]) : S(0);
      m--;
    }
  } else {
    while (c < target && m < last) {
      m++;
      c += h[m] > 0 ? S(h[m]) : S(0);
    }
  }
  *cum = c;
  return m;
}

// --- The board's single-precision sums ---------------------------------------------
// A single-precision running sum s += float(p) of non-negative integers p
// (below 2^32; the sum below 2^63), in the order given, computed without
// floating point: on the board every float operation is a library call. A
// float sum of integers is an integer at every step, so the sum is kept as
// that integer, m * 2^k with m below 2^24; each step adds exactly and rounds
// to 24 significant bits, to nearest and ties to even, as the float addition
// does. Below 2^24 nothing is rounded.
struct StxFloatSum {
  uint32_t m = 0;  // the sum is m * 2^k, m < 2^24
  uint32_t k = 0;

  // s rounded to a float (24 significant bits), as an integer.
  static uint64_t Round24(uint64_t s) {
    uint32_t e = 0;
    while ((s >> e) >= (uint64_t(1) << 24)) e++;
    if (e == 0) return s;
    const uint64_t unit = uint64_t(1) << e;
    const uint64_t r = s & (unit - 1);
    uint64_t q = s - r;
    if (r > unit / 2 || (r == unit / 2 && (q & unit) != 0)) q += unit;
    return q;
  }
  // The common case, p below 2^31 and a unit below 2^24, in 32-bit
  // operations: the sum's unit 2^k stays (m >= 2^23 whenever k > 0, so the
  // exact sum lies in m's binade or above), unless the sum leaves it.
  // Rounding to nearest, ties to even, goes up when the bits below the unit,
  // r, exceed half a unit, or equal it with the quotient odd: exactly when r
  // + (quotient & 1) exceeds half a unit.
  void AddSmall(uint32_t p) {
    if (k < 24) {
      uint32_t mm = m + (p >> k);
      if (mm < (1u << 24)) {
        if (k != 0) {
          const uint32_t r = p & ((1u << k) - 1);
          if (r + (mm & 1u) > (1u << (k - 1))) {
            mm++;
            if (mm == (1u << 24)) {  // rounded up to the next binade: 2^(24+k) exactly
              m = 1u << 23;
              k++;
              return;
            }
          }
        }
        m = mm;
        return;
      }
    }
    Add(p);
  }
  void Add(uint64_t p) {
    if (p >= (uint64_t(1) << 31) || k >= 24) {
      // The rare wide case, in 64 bits.
      // The sum only grows, so its unit never shrinks.
      const uint64_t s = Round24((uint64_t(m) << k) + p);
      while ((s >> k) >= (uint64_t(1) << 24)) k++;
      m = uint32_t(s >> k);
      return;
    }
    const uint32_t p32 = uint32_t(p);
    uint32_t r = p32 & ((1u << k) - 1);  // the bits below the sum's unit
    uint32_t mm = m + (p32 >> k);        // below 2^24 + 2^31
    if (mm < (1u << 24) && r == 0) {
      m = mm;
      return;
    }
    // The sum moved up a binade or more: its unit doubles each time.
    while (mm >= (1u << 24)) {
      r |= (mm & 1u) << k;
      mm >>= 1;
      k++;
    }
    if (k != 0) {
      const uint32_t half = 1u << (k - 1);
      if (r > half || (r == half && (mm & 1u) != 0)) {
        mm++;
        if (mm == (1u << 24)) {
          mm >>= 1;
          k++;
        }
      }
    }
    m = mm;
  }
  // Adds float(v) * float(v): the exact square, rounded to a float first.
  void AddSquare(uint32_t v) {
    if (v <= 4096) {  // the square is at most 2^24: exact, and in 32 bits
      AddSmall(v * v);
      return;
    }
    const uint64_t p = uint64_t(v) * v;
    Add(p <= (uint64_t(1) << 24) ? p : Round24(p));
  }
  float Value() const { return float(uint64_t(m) << k); }  // exact: 24 significant bits at most
};
