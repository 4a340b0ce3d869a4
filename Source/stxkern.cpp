// stxkern.cpp - the processing run's CPU-specific kernels: one body per
// loop, its variant per level, the level tables and the choice among them.
#include "stxkern.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// The target attributes of the x86-64 levels, written once. GCC takes the
// preferred vector width as a target option, clang as an attribute of its
// own.
#if STX_X86_VARIANTS
#if defined(__clang__)
#define STX_TARGET_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,avx2"), min_vector_width(512)))
#else
#define STX_TARGET_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,avx2,prefer-vector-width=512")))
#endif
#define STX_TARGET_AVX2 __attribute__((target("avx2")))
#endif

namespace {

constexpr int32_t W = STX_W;
constexpr int32_t AW = STX_AREA_W;
constexpr int32_t AH = STX_AREA_H;
constexpr int32_t CHUNK = STX_CHUNK;

// ================================================================================
// Background: one row of blocks (host levels)
// ================================================================================
#if !defined(__SOFTFP__)
// h[0..stride) += enter - leave, and the sum of the counters above zero in
// h[0..n) afterwards (none for n <= 0), n at most the stride. Where the
// caller takes the 16-bit path, no such sum exceeds the samples a window can
// hold (at most 32767), so neither do the lanes' partial sums.
STX_ALWAYS_INLINE int16_t HistMoveSum(int16_t *__restrict h, const int16_t *__restrict enter,
                                      const int16_t *__restrict leave, int32_t stride, int32_t n) {
  int16_t sum = 0;
  for (int32_t u = 0; u < stride; u++) {
    const int16_t v = int16_t(h[u] - leave[u] + enter[u]);
    h[u] = v;
    // Selects, not a branch, and the sum returned in its own width: clang
    // then knows the loop as a reduction and vectorizes it.
    const int16_t pos = v > 0 ? v : int16_t(0);
    sum = int16_t(sum + (u < n ? pos : int16_t(0)));
  }
  return sum;
}

// The search on a block's 16-bit counters, indexes -1..bins - 1.
STX_ALWAYS_INLINE int32_t WalkTo(const int16_t *h, int32_t m, int32_t cum, int32_t target, int32_t bins) {
  return StxWalkTo(h, 0, bins - 1, m, &cum, target);
}

// The first block of a row into hbuf + CHUNK: the sum of its window's column
// histograms, with CHUNK zero counters on both sides (the search reads two
// values below index 0 and one past the last bin).
STX_ALWAYS_INLINE void FirstBlock(const StxBlockRowJob &job, int16_t *hbuf) {
  int16_t *const h = hbuf + CHUNK;
  const int32_t stride = job.stride;
  for (int32_t u = 0; u < CHUNK + stride + CHUNK; u++) hbuf[u] = 0;
  const int32_t jb = -job.q + job.k < job.pw - 1 ? -job.q + job.k : job.pw - 1;
  for (int32_t j = -job.q < 0 ? 0 : -job.q; j <= jb; j++) {
    const int16_t *a = job.colHist + size_t(j) * size_t(stride);
    for (int32_t c = 0; c < stride; c += CHUNK)
      for (int32_t i = 0; i < CHUNK; i++) h[c + i] = int16_t(h[c + i] + a[c + i]);
  }
}

// The search's result from a start m, given c2 = C(m - 2), the sum of the
// counters above zero in 0..m - 2. This form differs from the walk
// (StxWalkTo) on purpose: nearly every result lies within one of the start
// (neighbouring blocks share all but a few samples), and the walk's branch
// on which one it is would be mispredicted often, so C(m - 1) .. C(m + 1)
// give it by arithmetic, and only a result further away is walked to. (C is
// 0 below index 0 and stays C(bins - 1) past the last bin.)
STX_ALWAYS_INLINE int32_t ResultNear(const int16_t *h, int32_t m, int32_t c2, int32_t target, int32_t bins) {
  const int32_t a = h[m - 1], b = h[m], c = h[m + 1];
  const int32_t c1 = c2 + (a > 0 ? a : 0);
  const int32_t c0 = c1 + (b > 0 ? b : 0);
  const int32_t cn = c0 + (c > 0 ? c : 0);  // C(m + 1)
  int32_t r;
  if (c2 < target && cn >= target)
    r = m - 1 + int32_t(c1 < target) + int32_t(c0 < target);
  else
    r = c2 >= target ? WalkTo(h, m - 2, c2, target, bins) : WalkTo(h, m + 1, cn, target, bins);
  return r < -1 ? -1 : (r > bins - 1 ? bins - 1 : r);
}

// The values of one row of blocks into trow, walked left to right: the
// first block's histogram summed from its columns, each next one moved by
// the column leaving and the column entering. above holds the row of blocks
// above (null for the first row).
STX_ALWAYS_INLINE void BlockRowBody(const StxBlockRowJob &jobIn, const uint16_t *above, uint16_t *trow) {
  // A copy of its own: the stores into the table then cannot touch it, and
  // its fields stay in registers.
  const StxBlockRowJob job = jobIn;
  alignas(64) int16_t hbuf[CHUNK + STX_FAST_STRIDE_MAX + CHUNK];
  int16_t *const h = hbuf + CHUNK;
  const int32_t stride = job.stride;
  auto col = [&](int32_t j) { return job.colHist + size_t(j) * size_t(stride); };
  FirstBlock(job, hbuf);
  // The search may start anywhere: from the block above where there is one
  // (so that no block waits for its left neighbour's search), else from the
  // left neighbour's result.
  int32_t m = -1;  // as an index: value lo + m
  const bool oneChunk = stride == CHUNK;
  for (int32_t bx = 0; bx < job.blockCols; bx++) {
    const int32_t jl = bx - 1 - job.q, je = bx - job.q + job.k;
    // The first block's histogram is complete: it moves by nothing.
    const int16_t *leave = bx > 0 && jl >= 0 && jl < job.pw ? col(jl) : job.none;
    const int16_t *enter = bx > 0 && je >= 0 && je < job.pw ? col(je) : job.none;
    // (A value holds lo + m, lo - 1 at the least: -1 when lo is 0.)
    if (above != nullptr) m = int32_t(int16_t(above[bx])) - job.lo;
    const int32_t target = job.target[bx];
    if (oneChunk) {
      // A sky of a few values, whose result barely ever moves: there the
      // branch is predicted and the walk is the cheaper.
      m = WalkTo(h, m, HistMoveSum(h, enter, leave, stride, m + 1), target, job.bins);
      trow[bx] = uint16_t(job.lo + m);
      continue;
    }
    m = ResultNear(h, m, HistMoveSum(h, enter, leave, stride, m - 1), target, job.bins);
    trow[bx] = uint16_t(job.lo + m);
  }
}

// Lanes 0..CHUNK-1 set, CHUNK..2*CHUNK-1 clear: kLanes + CHUNK - n masks the
// first n lanes of a chunk.
struct LaneMask {
  int16_t v[2 * CHUNK];
  constexpr LaneMask() : v() {
    for (int32_t i = 0; i < CHUNK; i++) v[i] = -1;
  }
};
alignas(64) constexpr LaneMask kLanes;

// The same for a wide span, where a column's samples fill only a few of
// the chunks: a block moves only the chunks where the column leaving or the
// column entering has a counter, and C(m - 2) comes from lane sums S of the
// counters above zero in the chunks below m - 1's, kept up to date as those
// chunks move.
[[maybe_unused]] STX_ALWAYS_INLINE void BlockRowSparseBody(const StxBlockRowJob &jobIn, const uint16_t *above,
                                                           uint16_t *trow) {
  // A copy of its own: the stores into the table then cannot touch it, and
  // its fields stay in registers.
  const StxBlockRowJob job = jobIn;
  alignas(64) int16_t hbuf[CHUNK + STX_FAST_STRIDE_MAX + CHUNK];
  int16_t *const h = hbuf + CHUNK;
  const int32_t stride = job.stride;
  auto col = [&](int32_t j) { return job.colHist + size_t(j) * size_t(stride); };
  FirstBlock(job, hbuf);
  alignas(64) int16_t S[CHUNK] = {};
  int32_t below = 0;  // S covers the chunks 0 .. below - 1
  int32_t m = -1;
  for (int32_t bx = 0; bx < job.blockCols; bx++) {
    const int32_t jl = bx - 1 - job.q, je = bx - job.q + job.k;
    const bool hasL = bx > 0 && jl >= 0 && jl < job.pw;
    const bool hasE = bx > 0 && je >= 0 && je < job.pw;
    const int16_t *leave = hasL ? col(jl) : job.none;
    const int16_t *enter = hasE ? col(je) : job.none;
    uint64_t moved = (hasL ? job.occ[jl] : 0u) | (hasE ? job.occ[je] : 0u);
    if (above != nullptr) m = int32_t(int16_t(above[bx])) - job.lo;
    const int32_t n = m - 1 > 0 ? m - 1 : 0;  // C(m - 2) sums the counters 0 .. n - 1
    const int32_t want = n / CHUNK;
    while (below < want) {
      const int16_t *hc = h + below * CHUNK;
      for (int32_t i = 0; i < CHUNK; i++) S[i] = int16_t(S[i] + (hc[i] > 0 ? hc[i] : 0));
      below++;
    }
    while (below > want) {
      below--;
      const int16_t *hc = h + below * CHUNK;
      for (int32_t i = 0; i < CHUNK; i++) S[i] = int16_t(S[i] - (hc[i] > 0 ? hc[i] : 0));
    }
    while (moved != 0) {
      const int32_t c = __builtin_ctzll(moved);
      moved &= moved - 1;
      int16_t *hc = h + c * CHUNK;
      const int16_t *e = enter + c * CHUNK, *l = leave + c * CHUNK;
      const int16_t sel = c < below ? int16_t(-1) : int16_t(0);
      for (int32_t i = 0; i < CHUNK; i++) {
        const int16_t o = hc[i];
        const int16_t v = int16_t(o - l[i] + e[i]);
        hc[i] = v;
        S[i] = int16_t(S[i] + (int16_t((v > 0 ? v : 0) - (o > 0 ? o : 0)) & sel));
      }
    }
    int16_t sum = 0;
    {
      const int16_t *hc = h + want * CHUNK;
      const int16_t *mask = kLanes.v + CHUNK - (n - want * CHUNK);  // the first n - want * CHUNK lanes
      for (int32_t i = 0; i < CHUNK; i++) sum = int16_t(sum + S[i] + ((hc[i] > 0 ? hc[i] : 0) & mask[i]));
    }
    m = ResultNear(h, m, sum, job.target[bx], job.bins);  // sum: C(m - 2)
    trow[bx] = uint16_t(job.lo + m);
  }
}
#endif

// ================================================================================
// Background removal
// ================================================================================
// raw - estimate + 100, limited to 0..65535, over n pixels of a row. With
// a = raw - estimate and b = estimate - raw, each limited below by 0, the
// result is (a + 100, limited to 65535) - b, limited below by 0: for raw >=
// estimate, b is 0 and the sum is limited as d is; otherwise a is 0 and 100
// - b is d, below 100. Unsigned 16-bit operations only, which the host's
// vectors do 32 at a time.
[[maybe_unused]] STX_ALWAYS_INLINE void SubtractBody(uint16_t *__restrict row, const uint16_t *__restrict erow,
                                                     int32_t n) {
  for (int32_t x = 0; x < n; x++) {
    const uint16_t r = row[x], e = erow[x];
    const uint16_t a = uint16_t(r > e ? r - e : 0);
    const uint16_t b = uint16_t(e > r ? e - r : 0);
    const uint16_t t = uint16_t(a > 65435 ? 65535 : a + 100);
    row[x] = uint16_t(t > b ? t - b : 0);
  }
}

// The plain form, d = raw + 100 - estimate in 32 bits, limited.
inline void SubtractPlain(uint16_t *row, const uint16_t *erow, int32_t x0, int32_t n) {
  for (int32_t x = x0; x < n; x++) {
    const int32_t d = int32_t(row[x]) + 100 - int32_t(erow[x]);
    row[x] = uint16_t(d < 0 ? 0 : (d > 65535 ? 65535 : d));
  }
}

// The board's: two pixels per 32-bit word (little-endian). When neither
// the raw values nor the estimates of a word reach 0x4000, each half's
// raw + 100 - estimate + 0x8000 lies in 16485..49251: the word's halves add
// and subtract without a borrow or carry between them, and d >= 0 exactly
// where a half has its top bit set (d then below 0x8000, so no upper limit
// applies). A word where either fails is done pixel by pixel.
typedef uint32_t __attribute__((may_alias)) PixelWord;
void SubtractBoard(uint16_t *row, const uint16_t *erow, int32_t n) {
  int32_t x = 0;
  if (((reinterpret_cast<uintptr_t>(row) | reinterpret_cast<uintptr_t>(erow)) & 3) == 0) {
    constexpr uint32_t LOW14 = 0xC000C000u, TOP = 0x80008000u, BIAS = 0x80648064u;  // + 100 + 0x8000 per half
    PixelWord *rw = reinterpret_cast<PixelWord *>(row);
    const PixelWord *ew = reinterpret_cast<const PixelWord *>(erow);
    for (; x + 4 <= n; x += 4, rw += 2, ew += 2) {
      const uint32_t r0 = rw[0], r1 = rw[1], e0 = ew[0], e1 = ew[1];
      const uint32_t t0 = r0 + BIAS - e0, t1 = r1 + BIAS - e1;
      if (((r0 | e0 | r1 | e1) & LOW14) == 0 && (t0 & t1 & TOP) == TOP) {
        rw[0] = t0 ^ TOP;
        rw[1] = t1 ^ TOP;
      } else {
        SubtractPlain(row, erow, x, x + 4);
      }
    }
  }
  SubtractPlain(row, erow, x, n);
}

// ================================================================================
// Region scan: band search
// ================================================================================
#if !defined(__SOFTFP__)
// Each band's column maxima, a few vector instructions a row, then one
// compare per column.
STX_ALWAYS_INLINE void BandsBody(const uint16_t *__restrict in, uint16_t a, StxBandBits *__restrict bits) {
  alignas(64) uint16_t cm[AW];
  for (int32_t x = 0; x < AW; x++) bits[x] = 0;
  for (int32_t b = 0; b < STX_BANDS; b++) {
    const int32_t y0 = b * STX_BAND;
    const int32_t y1 = y0 + STX_BAND < AH ? y0 + STX_BAND : AH;
    const uint16_t *r0 = in + y0 * W;
    for (int32_t x = 0; x < AW; x++) cm[x] = r0[x];
    for (int32_t y = y0 + 1; y < y1; y++) {
      const uint16_t *row = in + y * W;
      for (int32_t x = 0; x < AW; x++) cm[x] = row[x] > cm[x] ? row[x] : cm[x];
    }
    const StxBandBits bit = StxBandBits(1) << b;
    for (int32_t x = 0; x < AW; x++) bits[x] |= cm[x] > a ? bit : StxBandBits(0);
  }
}
#endif

// The board's: two pixels per 32-bit load, little-endian (the pixel of the
// even column in the low half). For a threshold a below 32767, a 16-bit x
// is above a exactly when x has its top bit set or (x & 0x7FFF) + 0x7FFF - a
// has: the sum is at most 0xFFFE, so the halves of a word add without a
// carry between them, and eight pixels are tested with a few operations.
// Only a group that holds a pixel above the threshold is looked at pixel by
// pixel; few do.
typedef uint32_t __attribute__((may_alias)) PixelPair;
inline void BandsRowPlain(const uint16_t *row, int32_t x0, uint16_t a, StxBandBits bit, StxBandBits *bits) {
  for (int32_t x = x0; x < AW; x++)
    if (row[x] > a) bits[x] |= bit;
}
void BandsBoard(const uint16_t *in, uint16_t a, StxBandBits *bits) {
  for (int32_t x = 0; x < AW; x++) bits[x] = 0;
  constexpr uint32_t TOP = 0x80008000u;
  const uint32_t K = (0x7FFFu - a) * 0x00010001u;
  const bool swar = a < 0x7FFF && (reinterpret_cast<uintptr_t>(in) & 3) == 0;
  for (int32_t y = 0; y < AH; y++) {
    const uint16_t *row = in + y * W;
    const StxBandBits bit = StxBandBits(1) << (y / STX_BAND);
    if (!swar) {
      BandsRowPlain(row, 0, a, bit, bits);
      continue;
    }
    const PixelPair *pairs = reinterpret_cast<const PixelPair *>(row);
    int32_t x = 0;
    for (; x + 8 <= AW; x += 8, pairs += 4) {
      const uint32_t w0 = pairs[0], w1 = pairs[1], w2 = pairs[2], w3 = pairs[3];
      const uint32_t t = ((w0 & ~TOP) + K) | ((w1 & ~TOP) + K) | ((w2 & ~TOP) + K) | ((w3 & ~TOP) + K);
      if (((t | w0 | w1 | w2 | w3) & TOP) == 0) continue;
      for (int32_t i = x; i < x + 8; i++)
        if (row[i] > a) bits[i] |= bit;
    }
    BandsRowPlain(row, x, a, bit, bits);
  }
}

// ================================================================================
// The loader's read-back check
// ================================================================================
// Least and greatest of n pixels, folded into *lo and *hi, and whether the
// file's n pixels equal them; both in 16-bit lanes, one pass over the two.
[[maybe_unused]] STX_ALWAYS_INLINE bool CheckBody(const uint16_t *__restrict pix, const uint16_t *__restrict file,
                                                  size_t n, unsigned *lo, unsigned *hi) {
  uint16_t mn = static_cast<uint16_t>(*lo), mx = static_cast<uint16_t>(*hi), diff = 0;
  for (size_t i = 0; i < n; i++) {
    const uint16_t v = pix[i];
    diff = static_cast<uint16_t>(diff | (v ^ file[i]));
    mn = v < mn ? v : mn;
    mx = v > mx ? v : mx;
  }
  *lo = mn;
  *hi = mx;
  return diff == 0;
}
inline void MinMaxBody(const uint16_t *pix, size_t n, unsigned *lo, unsigned *hi) {
  uint16_t mn = static_cast<uint16_t>(*lo), mx = static_cast<uint16_t>(*hi);
  for (size_t i = 0; i < n; i++) {
    const uint16_t v = pix[i];
    mn = v < mn ? v : mn;
    mx = v > mx ? v : mx;
  }
  *lo = mn;
  *hi = mx;
}

// The board's: the range eight pixels at a time, in 32-bit words of two
// (little-endian halves), while the greatest value so far lies below 0x7FFF
// and the least at most 0x8000 (a camera's 12-bit pixels always do), and
// the comparison by memcmp, which is faster there than a loop of its own.
// With x a half: x exceeds the greatest g exactly when x or (x & 0x7FFF) +
// (0x7FFF - g) has its top bit set; x lies below the least l only if (x |
// 0x8000) - l has it clear. Neither sum nor difference leaves 0..0xFFFF, so
// the halves of a word do not carry into each other. A group that may hold
// a new extreme is taken pixel by pixel; once the range has settled, few
// are.
typedef uint32_t __attribute__((may_alias)) AisPixelPair;
bool CheckBoard(const uint16_t *pix, const uint16_t *file, size_t n, unsigned *lo, unsigned *hi) {
  constexpr uint32_t TOP = 0x80008000u;
  size_t i = 0;
  if ((reinterpret_cast<uintptr_t>(pix) & 3) == 0) {
    const AisPixelPair *w = reinterpret_cast<const AisPixelPair *>(pix);
    while (i + 8 <= n) {
      if (*hi >= 0x7FFFu || *lo > 0x8000u) {
        // Outside the bounds of the test (at the start, the range is empty).
        MinMaxBody(pix + i, 8, lo, hi);
        i += 8;
        w += 4;
        continue;
      }
      const uint32_t kHi = (0x7FFFu - *hi) * 0x00010001u;
      const uint32_t kLo = *lo * 0x00010001u;
      for (; i + 8 <= n; i += 8, w += 4) {
        const uint32_t w0 = w[0], w1 = w[1], w2 = w[2], w3 = w[3];
        const uint32_t over = (((w0 & ~TOP) + kHi) | w0) | (((w1 & ~TOP) + kHi) | w1) | (((w2 & ~TOP) + kHi) | w2) |
                              (((w3 & ~TOP) + kHi) | w3);
        const uint32_t under = ((w0 | TOP) - kLo) & ((w1 | TOP) - kLo) & ((w2 | TOP) - kLo) & ((w3 | TOP) - kLo);
        if ((over & TOP) != 0 || (under & TOP) != TOP) break;
      }
      if (i + 8 > n) break;
      MinMaxBody(pix + i, 8, lo, hi);
      i += 8;
      w += 4;
    }
  }
  MinMaxBody(pix + i, n - i, lo, hi);
  return memcmp(pix, file, n * 2) == 0;
}

// ================================================================================
// The variants of each level
// ================================================================================
#if !defined(__SOFTFP__)
STX_VECTORIZE void BlockRowPlain(const StxBlockRowJob &job, const uint16_t *above, uint16_t *trow) {
  BlockRowBody(job, above, trow);
}
STX_VECTORIZE void SubtractPlainRow(uint16_t *row, const uint16_t *erow, int32_t n) { SubtractPlain(row, erow, 0, n); }
STX_VECTORIZE void BandsPlain(const uint16_t *in, uint16_t a, StxBandBits *bits) { BandsBody(in, a, bits); }
STX_VECTORIZE bool CheckPlain(const uint16_t *pix, const uint16_t *file, size_t n, unsigned *lo, unsigned *hi) {
  return CheckBody(pix, file, n, lo, hi);
}
#endif

#if STX_X86_VARIANTS
STX_TARGET_AVX2 STX_VECTORIZE void BlockRowAvx2(const StxBlockRowJob &job, const uint16_t *above, uint16_t *trow) {
  BlockRowBody(job, above, trow);
}
STX_TARGET_AVX2 STX_VECTORIZE void SubtractAvx2(uint16_t *row, const uint16_t *erow, int32_t n) {
  SubtractBody(row, erow, n);
}
STX_TARGET_AVX2 STX_VECTORIZE void BandsAvx2(const uint16_t *in, uint16_t a, StxBandBits *bits) {
  BandsBody(in, a, bits);
}
STX_TARGET_AVX2 STX_VECTORIZE bool CheckAvx2(const uint16_t *pix, const uint16_t *file, size_t n, unsigned *lo,
                                             unsigned *hi) {
  return CheckBody(pix, file, n, lo, hi);
}

STX_TARGET_AVX512 STX_VECTORIZE void BlockRowAvx512(const StxBlockRowJob &job, const uint16_t *above, uint16_t *trow) {
  BlockRowBody(job, above, trow);
}
STX_TARGET_AVX512 STX_VECTORIZE void BlockRowAvx512Sparse(const StxBlockRowJob &job, const uint16_t *above,
                                                          uint16_t *trow) {
  BlockRowSparseBody(job, above, trow);
}
STX_TARGET_AVX512 STX_VECTORIZE void SubtractAvx512(uint16_t *row, const uint16_t *erow, int32_t n) {
  SubtractBody(row, erow, n);
}
STX_TARGET_AVX512 STX_VECTORIZE void BandsAvx512(const uint16_t *in, uint16_t a, StxBandBits *bits) {
  BandsBody(in, a, bits);
}
STX_TARGET_AVX512 STX_VECTORIZE bool CheckAvx512(const uint16_t *pix, const uint16_t *file, size_t n, unsigned *lo,
                                                 unsigned *hi) {
  return CheckBody(pix, file, n, lo, hi);
}
#endif

// ================================================================================
// The tables
// ================================================================================
// The spans of bins where the rows of blocks beat the column walk, measured
// on this design's hosts (an ordinary sky spans 100 to 200 bins, a steep one
// several hundred); the wider the vectors, the wider the span. Beyond
// denseBins, only the widest level has a kernel of its own (the sparse one).
constexpr StxKernels kBoard = {STX_VECTORS_BOARD, "board",    nullptr,   0, nullptr, 0,
                               SubtractBoard,     BandsBoard, CheckBoard};
static_assert(StxKernelsValid(kBoard), "board table");
#if !defined(__SOFTFP__)
constexpr StxKernels kPlain = {STX_VECTORS_PLAIN, "plain",    BlockRowPlain, 288, nullptr, 288,
                               SubtractPlainRow,  BandsPlain, CheckPlain};
static_assert(StxKernelsValid(kPlain), "plain table");
#endif
#if STX_X86_VARIANTS
constexpr StxKernels kAvx2 = {STX_VECTORS_AVX2, "avx2",    BlockRowAvx2, 384, nullptr, 384,
                              SubtractAvx2,     BandsAvx2, CheckAvx2};
static_assert(StxKernelsValid(kAvx2), "avx2 table");
constexpr StxKernels kAvx512 = {STX_VECTORS_AVX512,   "avx512", BlockRowAvx512, STX_FAST_BINS,
                                BlockRowAvx512Sparse, 384,      SubtractAvx512, BandsAvx512,
                                CheckAvx512};
static_assert(StxKernelsValid(kAvx512), "avx512 table");
#endif

// Whether the processor runs the level's instructions.
bool Offered(int32_t level) {
#if STX_X86_VARIANTS
  __builtin_cpu_init();
  if (level == STX_VECTORS_AVX512) return __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl");
  if (level == STX_VECTORS_AVX2) return __builtin_cpu_supports("avx2");
#endif
  return level == STX_VECTORS_BOARD || level == STX_VECTORS_PLAIN;
}

const StxKernels *Compiled(int32_t level) {
  switch (level) {
    case STX_VECTORS_BOARD:
      return &kBoard;
#if !defined(__SOFTFP__)
    case STX_VECTORS_PLAIN:
      return &kPlain;
#endif
#if STX_X86_VARIANTS
    case STX_VECTORS_AVX2:
      return &kAvx2;
    case STX_VECTORS_AVX512:
      return &kAvx512;
#endif
    default:
      return nullptr;
  }
}

// The best table at or below `limit` (the board's below everything).
const StxKernels *Best(int32_t limit) {
  for (int32_t l = limit > STX_VECTORS_BEST ? STX_VECTORS_BEST : limit; l > STX_VECTORS_BOARD; l--)
    if (const StxKernels *k = Stx_KernelsAt(l)) return k;
  return &kBoard;
}

// The level limit of the environment (VANTREL_STX_LEVEL), else the best. A
// name that is no level is reported once and not taken.
int32_t EnvLimit() {
  const char *env = getenv("VANTREL_STX_LEVEL");
  if (env == nullptr || *env == '\0') return STX_VECTORS_BEST;
  const int32_t level = Stx_LevelByName(env);
  if (level < STX_VECTORS_BOARD) {
    fprintf(stderr, "VANTREL_STX_LEVEL=%s: no such level (board, plain, avx2, avx512); using the best\n", env);
    return STX_VECTORS_BEST;
  }
  return level;
}

const StxKernels *&Current() {
  static const StxKernels *current = Best(EnvLimit());
  return current;
}

}  // namespace

const StxKernels &Stx_Kernels() { return *Current(); }

const StxKernels *Stx_KernelsAt(int32_t level) { return Offered(level) ? Compiled(level) : nullptr; }

int32_t Stx_LevelByName(const char *name) {
  for (int32_t l = STX_VECTORS_BOARD; l <= STX_VECTORS_BEST; l++)
    if (strcmp(Stx_LevelName(l), name) == 0) return l;
  return -2;
}

const char *Stx_LevelName(int32_t level) {
  static const char *const kNames[] = {"board", "plain", "avx2", "avx512"};
  return level >= STX_VECTORS_BOARD && level <= STX_VECTORS_BEST ? kNames[level - STX_VECTORS_BOARD] : "?";
}

int32_t Stx_SetVectorLevel(int32_t level) {
  Current() = Best(level);
  return Current()->level;
}
