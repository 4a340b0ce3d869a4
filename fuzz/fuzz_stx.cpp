// fuzz_stx.cpp - differential fuzz target of the processing run: one frame,
// described by the input, run through the loader and the whole pipeline at
// every kernel level this processor offers (stxkern.h: the board's
// variants, plain, avx2, avx512); each stage's output must equal the plain
// definition's, and the plate and the result bytes must be the same at
// every level.
//
// Input (shorter inputs are padded with zeros):
//   byte 0      bit 0 QA-test run (no removal; the golden QA parameters)
//               bit 1 the file is shorter than a frame (bytes 17-19)
//               bit 2 hot pixels (byte 16)
//               bit 3 the sky level takes all 16 bits (else 12)
//   bytes 1-4   seed of the sky's noise, stars and hot pixels
//   bytes 5-6   sky level
//   byte 7, 8   gradient across the columns and down the rows (signed, x 16
//               over the frame)
//   byte 9      noise amplitude (uniform, +-)
//   bytes 10-11 stars (modulo 2048), bytes 12-15 their least and greatest
//               peak
//   byte 16     hot pixels / 16
//   bytes 17-19 length of a short file in bytes (modulo one frame)
//   bytes 20-21 threshold of the band search's own check
//   bytes 22-23 pixel whose copy the read-back check's own check changes
//   then        patches of 9 bytes: op, column (2), row (2), w, h, value (2)
//               op % 6: 0 raw pixels (w % 32 + 1 by h % 32 + 1, taken from
//               the input after the patch), 1 a constant area (8w by 8h),
//               2 stripes of value and value ^ 0x00FF (op bit 7: across
//               rows; period op / 8 % 8 + 1), 3 an extreme value (w by h,
//               value picks 0, 1, 4095, 4096, 0x3FFF, 0x4000, 0x7FFE,
//               0x7FFF, 0x8000, 0x8001, 0xFFFE, 0xFFFF), 4 a saturated disc
//               (radius w % 16 + 1, 4095 or 65535 by value bit 0), 5 one
//               pixel.
//
// The plain definitions: the background's bounds and, at blocks the input
// picks, each window recounted and searched as Stx_FindMedian defines it;
// every block equal to the board's column walk (the incremental form of
// that search, which the unit tests hold to the definition on every block);
// the removal pixel by pixel; the sigma figures by two plain passes; the
// band search and the read-back check by plain loops. The label map, the
// star list, the plate, the result code and the focus figures are the
// board level's at every level.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Bsp/board_ops.h"
#include "ais.h"
#include "aisstx.h"
#include "auxdefs.h"
#include "console.h"
#include "stxkern.h"

namespace {

constexpr int32_t W = STX_W, H = STX_H, AW = STX_AREA_W, AH = STX_AREA_H;
constexpr size_t kPixels = size_t(W) * size_t(H);
constexpr size_t kHeader = 24;
constexpr size_t kPatch = 9;
const uint8_t kQaParams[STX_QA_PARAMS] = {8, 30, 15, 10, 0, 50, 200};
const uint16_t kExtremes[12] = {0, 1, 4095, 4096, 0x3FFF, 0x4000, 0x7FFE, 0x7FFF, 0x8000, 0x8001, 0xFFFE, 0xFFFF};

[[noreturn]] void Fail(const char *level, const char *what, long a = 0, long b = 0) {
  fflush(stdout);
  fprintf(stderr, "\n*** level %s: %s (%ld, %ld)\n", level, what, a, b);
  abort();
}

// What one level's run leaves, stage by stage.
struct Capture {
  std::vector<uint16_t> est, removed, labels;
  std::vector<StarRec> stars;
  bool hasEst = false, hasRemoved = false, hasLabels = false;
  bool hasSigma = false;
  bool estSame = false, removedSame = false, labelsSame = false;  // the board level's, not kept
  StxSigmaStats sigma{};
  uint32_t rc = 0, plateCnt = 0, r1 = 0, r2 = 0;
  uint8_t plate[STX_PLATE_MAX * sizeof(PlateEntry)];
  double foc[4];
};

Capture *gCap = nullptr;
const Capture *gRef = nullptr;  // the board level's, while another level runs

// A stage's frame: the board level's is kept; another level's only when it
// differs from that (the comparisons below then find where). True when it
// is the board's.
bool Keep(std::vector<uint16_t> &to, const uint16_t *frame, const std::vector<uint16_t> *ref) {
  if (ref != nullptr && memcmp(ref->data(), frame, kPixels * 2) == 0) return true;
  memcpy(to.data(), frame, kPixels * 2);
  return false;
}

void Hook(uint32_t stage, int32_t pos) {
  Capture &c = *gCap;
  if (stage == STX_STAGE_BACKGROUND && pos == STX_POS_DONE) {
    c.estSame = Keep(c.est, ImgOutPUW, gRef != nullptr ? &gRef->est : nullptr);
    c.hasEst = true;
  } else if (stage == STX_STAGE_SUBTRACT && pos == STX_POS_DONE) {
    c.removedSame = Keep(c.removed, ImgInPUW, gRef != nullptr ? &gRef->removed : nullptr);
    c.hasRemoved = true;
  } else if (stage == STX_STAGE_SIGMA1 && pos == STX_POS_START && !c.hasSigma) {
    // The figures are the same code on the same frame at every level (no
    // kernel takes part): the board level's are taken, another level's
    // removed frame is held to the board's.
    if (gRef == nullptr) c.sigma = Stx_SigmaStats();
    c.hasSigma = true;
  } else if (stage == STX_STAGE_FINDSTARS && pos == STX_POS_DONE) {
    c.labelsSame = Keep(c.labels, ImgOutPUW, gRef != nullptr ? &gRef->labels : nullptr);
    c.hasLabels = true;
  }
}

// Frame-sized buffers for the run, reused: the output frame starts with the
// same contents at every level (the table's alloc and release).
std::vector<uint8_t> gPool[3];
bool gPoolUsed[3];
void *PoolAlloc(void *, size_t bytes) {
  for (int i = 0; i < 3; i++)
    if (!gPoolUsed[i] && gPool[i].size() == bytes) {
      gPoolUsed[i] = true;
      memset(gPool[i].data(), 0xA5, bytes);
      return gPool[i].data();
    }
  return malloc(bytes);
}
void PoolFree(void *, void *p) {
  for (int i = 0; i < 3; i++)
    if (p == gPool[i].data()) {
      gPoolUsed[i] = false;
      return;
    }
  free(p);
}

// The frame file, served from memory: whatever path is opened for reading is
// this file (the loader and its read-back check open only the frame), and
// a handle is a position in it. Nothing is written.
std::vector<uint8_t> gFile;
size_t gFileLen = 0;
struct FrameFile {
  bool open = false;
  size_t pos = 0;
};
FrameFile gHandles[2];  // the load's and the read-back check's, never both at once

FrameFile &Handle(BoardFile *file) {
  for (FrameFile &h : gHandles)
    if (file == reinterpret_cast<BoardFile *>(&h) && h.open) return h;
  Fail("file", "a handle that is not the frame's");
}

int FrameOpen(void *, const char *, BoardFileMode mode, BoardFile **file) {
  *file = nullptr;
  if (mode != BoardFileMode::kRead) return BOARD_ERR_IO;
  for (FrameFile &h : gHandles) {
    if (h.open) continue;
    h = FrameFile{true, 0};
    *file = reinterpret_cast<BoardFile *>(&h);
    return BOARD_OK;
  }
  Fail("file", "more frame handles open than the loader takes");
}
long FrameRead(void *, BoardFile *file, void *buf, size_t bytes) {
  FrameFile &h = Handle(file);
  const size_t k = h.pos < gFileLen ? std::min(bytes, gFileLen - h.pos) : 0;
  if (k > 0) memcpy(buf, gFile.data() + h.pos, k);
  h.pos += k;
  return long(k);
}
long FrameWrite(void *, BoardFile *file, const void *, size_t) {
  Handle(file);
  return BOARD_ERR_IO;
}
int FrameSeek(void *, BoardFile *file, long offset) {
  if (offset < 0) return BOARD_ERR_INVAL;
  Handle(file).pos = size_t(offset);
  return BOARD_OK;
}
long FrameSize(void *, BoardFile *file) {
  Handle(file);
  return long(gFileLen);
}
int FrameFlush(void *, BoardFile *file) {
  Handle(file);
  return BOARD_OK;
}
int FrameClose(void *, BoardFile *file) {
  Handle(file).open = false;
  return BOARD_OK;
}

// The board's table of this harness: the frame file and the buffer pool;
// the entries by path (rename, remove, stat ...), the shell and the port
// are the system's own, which the processing run does not use.
BoardOps FrameOps() {
  BoardOps o = {};
  o.open = FrameOpen;
  o.read = FrameRead;
  o.write = FrameWrite;
  o.seek = FrameSeek;
  o.size = FrameSize;
  o.flush = FrameFlush;
  o.sync = FrameFlush;
  o.close = FrameClose;
  o.alloc = PoolAlloc;
  o.release = PoolFree;
  return o;
}

struct Lcg {
  uint32_t s;
  uint32_t Next() {
    s = s * 1103515245u + 12345u;
    return s >> 8;
  }
};

// A star's profile, 1024 at the centre, at quarter-pixel offsets.
int32_t gProfile[4][4][13][13];
void InitProfiles() {
  for (int fy = 0; fy < 4; fy++)
    for (int fx = 0; fx < 4; fx++)
      for (int dy = -6; dy <= 6; dy++)
        for (int dx = -6; dx <= 6; dx++) {
          const int64_t ex = 4 * dx - fx, ey = 4 * dy - fy, d2 = ex * ex + ey * ey, k = 72;
          gProfile[fy][fx][dy + 6][dx + 6] = int32_t(1024 * k * k / ((k + d2) * (k + d2)));
        }
}

struct Input {
  const uint8_t *d;
  size_t n;
  uint8_t At(size_t i) const { return i < n ? d[i] : 0; }
  uint16_t U16(size_t i) const { return uint16_t(At(i) | (At(i + 1) << 8)); }
};

void Rect(uint16_t *f, int32_t x0, int32_t y0, int32_t w, int32_t h, uint16_t (*value)(int32_t, int32_t, const void *),
          const void *ctx) {
  for (int32_t y = y0; y < y0 + h && y < H; y++)
    for (int32_t x = x0; x < x0 + w && x < W; x++) f[size_t(y) * W + size_t(x)] = value(x, y, ctx);
}

// The frame the input describes.
void MakeFrame(const Input &in, uint16_t *f) {
  const uint8_t flags = in.At(0);
  Lcg rng{uint32_t(in.At(1)) | uint32_t(in.At(2)) << 8 | uint32_t(in.At(3)) << 16 | uint32_t(in.At(4)) << 24};
  const int32_t sky = (flags & 8) != 0 ? in.U16(5) : in.U16(5) & 0x0FFF;
  const int32_t gx = int8_t(in.At(7)) * 16, gy = int8_t(in.At(8)) * 16;
  const int32_t noise = in.At(9);
  const int32_t stars = in.U16(10) % 2048;
  int32_t ampLo = in.U16(12), ampHi = in.U16(14);
  if (ampHi < ampLo) std::swap(ampLo, ampHi);
  static int32_t colOff[W], rowOff[H];
  for (int32_t x = 0; x < W; x++) colOff[x] = gx * x / W;
  for (int32_t y = 0; y < H; y++) rowOff[y] = gy * y / H;
  static std::vector<int32_t> acc(kPixels);
  for (int32_t y = 0; y < H; y++) {
    int32_t *row = acc.data() + size_t(y) * W;
    const int32_t base = sky + rowOff[y];
    if (noise == 0) {
      for (int32_t x = 0; x < W; x++) row[x] = base + colOff[x];
    } else {
      // 0 .. span - 1 from the generator's 24 bits by a multiplication, not
      // a division per pixel.
      const uint64_t span = uint64_t(2 * noise + 1);
      for (int32_t x = 0; x < W; x++) row[x] = base + colOff[x] + int32_t((rng.Next() * span) >> 24) - noise;
    }
  }
  for (int32_t s = 0; s < stars; s++) {
    const int32_t x4 = int32_t(rng.Next() % (4 * W)), y4 = int32_t(rng.Next() % (4 * H));
    const int32_t amp = ampLo + int32_t(rng.Next() % uint32_t(ampHi - ampLo + 1));
    const int32_t cx = x4 / 4, cy = y4 / 4;
    const auto &p = gProfile[y4 % 4][x4 % 4];
    for (int32_t dy = -6; dy <= 6; dy++) {
      const int32_t py = cy + dy;
      if (py < 0 || py >= H) continue;
      for (int32_t dx = -6; dx <= 6; dx++) {
        const int32_t px = cx + dx;
        if (px < 0 || px >= W) continue;
        acc[size_t(py) * W + size_t(px)] += int32_t(int64_t(amp) * p[dy + 6][dx + 6] / 1024);
      }
    }
  }
  for (size_t i = 0; i < kPixels; i++) f[i] = uint16_t(acc[i] < 0 ? 0 : acc[i] > 65535 ? 65535 : acc[i]);
  if ((flags & 4) != 0) {
    const int32_t hot = in.At(16) * 16;
    for (int32_t i = 0; i < hot; i++) {
      const size_t at = rng.Next() % kPixels;
      f[at] = (rng.Next() & 1) != 0 ? 4095 : uint16_t(2000 + rng.Next() % 60000);
    }
  }
  // The patches.
  size_t at = kHeader;
  while (at + kPatch <= in.n) {
    const uint8_t op = in.At(at);
    const int32_t x = in.U16(at + 1) % W, y = in.U16(at + 3) % H;
    const int32_t pw = in.At(at + 5), ph = in.At(at + 6);
    const uint16_t v = in.U16(at + 7);
    at += kPatch;
    switch (op % 6) {
      case 0: {
        const int32_t w = pw % 32 + 1, h = ph % 32 + 1;
        for (int32_t j = 0; j < h; j++)
          for (int32_t i = 0; i < w; i++, at += 2)
            if (x + i < W && y + j < H) f[size_t(y + j) * W + size_t(x + i)] = in.U16(at);
        break;
      }
      case 1:
        Rect(
            f, x, y, 8 * pw + 1, 8 * ph + 1,
            [](int32_t, int32_t, const void *c) { return *static_cast<const uint16_t *>(c); }, &v);
        break;
      case 2: {
        struct S {
          uint16_t v;
          int32_t period;
          bool rows;
        } s = {v, op / 8 % 8 + 1, (op & 0x80) != 0};
        Rect(
            f, x, y, 8 * pw + 1, 8 * ph + 1,
            [](int32_t cx, int32_t cy, const void *c) {
              const S &st = *static_cast<const S *>(c);
              const int32_t k = (st.rows ? cy : cx) / st.period;
              return (k & 1) != 0 ? uint16_t(st.v ^ 0x00FF) : st.v;
            },
            &s);
        break;
      }
      case 3: {
        const uint16_t e = kExtremes[v % 12];
        Rect(
            f, x, y, pw + 1, ph + 1, [](int32_t, int32_t, const void *c) { return *static_cast<const uint16_t *>(c); },
            &e);
        break;
      }
      case 4: {
        const int32_t r = pw % 16 + 1;
        const uint16_t sat = (v & 1) != 0 ? 65535 : 4095;
        for (int32_t dy = -r; dy <= r; dy++)
          for (int32_t dx = -r; dx <= r; dx++)
            if (dx * dx + dy * dy <= r * r && x + dx >= 0 && x + dx < W && y + dy >= 0 && y + dy < H)
              f[size_t(y + dy) * W + size_t(x + dx)] = sat;
        break;
      }
      default:
        f[size_t(y) * W + size_t(x)] = v;
        break;
    }
  }
}

// --- Plain definitions ----------------------------------------------------------------
int32_t Target(int32_t count, float percent) {
  const float t = float(count) * percent / 100.0f;
  if (std::isnan(t)) return 0;
  if (t <= -2147483648.0f) return INT32_MIN;
  if (t >= 2147483647.0f) return INT32_MAX;
  return int32_t(t);
}

// The background's bounds on the grid of every third column and row: lo the
// least value, counting up, past which more than 272 samples lie (a sample
// above 4095 counts as 4095), hi the same counting down from the greatest
// sample of 4095 or less (0 when there is none); false when either is
// missing or lo > hi.
bool Bounds(const uint16_t *f, int32_t *lo, int32_t *hi) {
  static int32_t hist[4096];
  memset(hist, 0, sizeof hist);
  int32_t mx = 0;
  for (int32_t c = 0; c <= AW - 1; c += 3)
    for (int32_t r = 0; r <= AH - 2; r += 3) {
      const int32_t v = f[size_t(r) * W + size_t(c)];
      hist[v > 4095 ? 4095 : v]++;
      if (v <= 4095 && v > mx) mx = v;
    }
  *lo = *hi = -1;
  for (int32_t v = 0, s = 0; v <= 4095; v++)
    if ((s += hist[v]) > 272) {
      *lo = v;
      break;
    }
  for (int32_t v = mx, s = 0; v >= 0; v--)
    if ((s += hist[v]) > 272) {
      *hi = v;
      break;
    }
  return *lo >= 0 && *hi >= 0 && *lo <= *hi;
}

// Block (bx, t) of the estimate of radius 30, percentile 50: its window's
// rows as the slide leaves them after t steps, every third column about the
// block's, the samples clamped, counted, and searched upward from lo - 1.
uint16_t BlockByDefinition(const uint16_t *f, int32_t lo, int32_t hi, int32_t bx, int32_t t) {
  constexpr int32_t rad = 30;
  static int32_t rowCount[AH];
  memset(rowCount, 0, sizeof rowCount);
  for (int32_t r = 1; r <= rad && r <= AH - 1; r += 3) rowCount[r]++;
  for (int32_t y = 2, s = 1; s <= t; y += 3, s++) {
    if (y - rad >= 0 && y - rad <= AH - 1) rowCount[y - rad]--;
    if (y + rad >= 0 && y + rad <= AH - 1) rowCount[y + rad]++;
  }
  static int32_t hist[4096];
  memset(hist + lo, 0, sizeof(int32_t) * size_t(hi - lo + 1));
  const int32_t x = 3 * bx;
  int32_t n = 0;
  for (int32_t dx = -rad; dx <= rad; dx += 3) {
    const int32_t c = x + dx;
    if (c < 0 || c > AW - 1) continue;
    for (int32_t r = 0; r < AH; r++) {
      if (rowCount[r] == 0) continue;
      int32_t v = f[size_t(r) * W + size_t(c)];
      v = v < lo ? lo : (v > hi ? hi : v);
      hist[v] += rowCount[r];
      n += rowCount[r];
    }
  }
  const int32_t target = Target(n, 50.0f);
  int32_t v = lo - 1;
  int64_t sum = 0;
  while (sum < target && v < hi) {
    v++;
    if (hist[v] > 0) sum += hist[v];
  }
  return uint16_t(v);
}

// The estimate's pixel (x, y) belongs to block (x / 3, t(y)).
int32_t StepOfRow(int32_t y) { return y < 2 ? 0 : 1 + (y - 2) / 3; }

// The two sigma passes, plainly: column by column, rows ascending, in single
// precision.
StxSigmaStats SigmaByDefinition(const uint16_t *f) {
  StxSigmaStats st{};
  float s1 = 0.0f, q1 = 0.0f;
  for (int32_t c = 26; c <= 1253; c += 3)
    for (int32_t r = 19; r <= 958; r += 3) {
      const float v = float(f[size_t(r) * W + size_t(c)]);
      s1 += v;
      q1 += v * v;
    }
  st.mean1 = s1 / 128740.0f;
  st.sigma1 = std::sqrt(q1 / 128740.0f - st.mean1 * st.mean1);
  st.thr1 = st.mean1 + st.sigma1 * 3.0f;
  float s2 = 0.0f, q2 = 0.0f;
  int32_t n2 = 0;
  for (int32_t c = 26; c <= 1253; c += 3)
    for (int32_t r = 19; r <= 958; r += 3) {
      const float v = float(f[size_t(r) * W + size_t(c)]);
      if (v <= st.thr1) {
        s2 += v;
        q2 += v * v;
        n2++;
      }
    }
  st.mean2 = s2 / float(n2);
  st.sigma2 = std::sqrt(q2 / float(n2) - st.mean2 * st.mean2);
  return st;
}

bool SameBits(float a, float b) { return std::isnan(a) ? std::isnan(b) : memcmp(&a, &b, sizeof a) == 0; }
bool SameSigma(const StxSigmaStats &a, const StxSigmaStats &b) {
  return SameBits(a.mean1, b.mean1) && SameBits(a.sigma1, b.sigma1) && SameBits(a.thr1, b.thr1) &&
         SameBits(a.mean2, b.mean2) && SameBits(a.sigma2, b.sigma2);
}

std::vector<uint16_t> gRaw, gRemoved, gCopy;
std::vector<StxBandBits> gBits;
std::vector<int32_t> gLevels;
std::vector<Capture> gCaps;

void Discard(void *, const char *, size_t) {}
const ConsoleSink kDiscard = {Discard, nullptr};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // The console is not looked at: formatted and dropped by a sink of its own.
  const char *keep = getenv("VANTREL_FUZZ_CONSOLE");
  if (keep == nullptr || strcmp(keep, "1") != 0) Console_SetSink(&kDiscard);
  InitProfiles();
  for (int32_t l = STX_VECTORS_BOARD; l <= STX_VECTORS_BEST; l++)
    if (Stx_KernelsAt(l) != nullptr) gLevels.push_back(l);
  gCaps.resize(gLevels.size());
  for (Capture &c : gCaps) {
    c.est.resize(kPixels);
    c.removed.resize(kPixels);
    c.labels.resize(kPixels);
    c.stars.resize(STX_STARS_MAX);
  }
  gPool[0].resize(AIS_FRAME_BYTES);
  gPool[1].resize(AIS_FRAME_BYTES);
  gPool[2].resize(AIS_HIST_BYTES);
  static const BoardOps ops = FrameOps();
  Board_OpsInstall(&ops);
  gFile.resize(AIS_FRAME_BYTES);
  gRaw.resize(kPixels);
  gRemoved.resize(kPixels);
  gCopy.resize(kPixels);
  gBits.resize(AW);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const Input in{data, size};
  const uint8_t flags = in.At(0);
  const bool qa = (flags & 1) != 0;
  MakeFrame(in, gRaw.data());
  memcpy(gFile.data(), gRaw.data(), AIS_FRAME_BYTES);
  gFileLen = AIS_FRAME_BYTES;
  if ((flags & 2) != 0) {
    gFileLen = (size_t(in.At(17)) | size_t(in.At(18)) << 8 | size_t(in.At(19)) << 16) % AIS_FRAME_BYTES;
    // The loader sets what the file does not cover to 0.
    memset(reinterpret_cast<uint8_t *>(gRaw.data()) + gFileLen, 0, AIS_FRAME_BYTES - gFileLen);
  }

  // Every level's run of the loader and the pipeline.
  for (size_t i = 0; i < gLevels.size(); i++) {
    const char *name = Stx_LevelName(gLevels[i]);
    if (Stx_SetVectorLevel(gLevels[i]) != gLevels[i]) Fail(name, "level not taken");
    Capture &c = gCaps[i];
    c.hasEst = c.hasRemoved = c.hasLabels = c.hasSigma = false;
    c.estSame = c.removedSame = c.labelsSame = false;
    gRef = i == 0 ? nullptr : &gCaps[0];
    Stx_ResetState();
    // What the module's reset leaves as it is, but every level's figures are
    // compared whole: the star list beyond the stars found.
    memset(StarList, 0, sizeof StarList);
    AisQaTestB = qa ? 1 : 0;
    uint8_t params[STX_QA_PARAMS] = {};
    if (qa) memcpy(params, kQaParams, sizeof params);
    Stx_SetQaParams(params);
    gCap = &c;
    Stx_SetStageHook(Hook);
    c.rc = Ais_SxPath("image_0000.bin");
    Stx_SetStageHook(nullptr);
    c.plateCnt = AisPlateCntUB;
    memcpy(c.plate, Stx_PlateBytes(), sizeof c.plate);
    memcpy(c.stars.data(), StarList, sizeof StarList);
    c.r1 = AisR1ResultUT;
    c.r2 = AisR2ResultUT;
    const double foc[4] = {mFocx, mFocy, mR1Current, mR2Current};
    memcpy(c.foc, foc, sizeof foc);
  }

  // The background: bounds, blocks by the definition, every block the
  // board's.
  const Capture &ref = gCaps[0];
  int32_t lo = 0, hi = 0;
  const bool inRange = Bounds(gRaw.data(), &lo, &hi);
  for (size_t i = 0; i < gLevels.size(); i++) {
    const Capture &c = gCaps[i];
    const char *name = Stx_LevelName(gLevels[i]);
    if (c.rc != AIS_RSLT_NOIMAGE && c.hasEst != inRange)
      Fail(name, "the estimate ran where the bounds say otherwise", c.hasEst, inRange);
    if (c.rc != ref.rc) Fail(name, "result code", long(c.rc), long(ref.rc));
    if (!c.hasEst) continue;
    if (i > 0 && !c.estSame) {
      for (int32_t y = 0; y < AH; y++)
        if (memcmp(c.est.data() + size_t(y) * W, ref.est.data() + size_t(y) * W, size_t(AW) * 2) != 0) {
          int32_t x = 0;
          while (c.est[size_t(y) * W + size_t(x)] == ref.est[size_t(y) * W + size_t(x)]) x++;
          Fail(name, "background differs from the board's column walk at (column, row)", x, y);
        }
    }
  }
  if (inRange && ref.hasEst) {
    Lcg pick{uint32_t(size) * 2654435761u ^ in.U16(1)};
    for (int k = 0; k < 24; k++) {
      // The corners and edges first, then blocks anywhere.
      const int32_t bx = k < 4 ? (k & 1 ? STX_BLOCK_COLS - 1 : 0) : int32_t(pick.Next() % STX_BLOCK_COLS);
      const int32_t t =
          k < 4 ? (k & 2 ? StepOfRow(AH - 1) : 0) : int32_t(pick.Next() % uint32_t(StepOfRow(AH - 1) + 1));
      const uint16_t want = BlockByDefinition(gRaw.data(), lo, hi, bx, t);
      const int32_t y = t == 0 ? 0 : 3 * t - 1;
      const uint16_t got = ref.est[size_t(y) * W + size_t(3 * bx)];
      if (got != want) Fail("board", "block differs from its definition (block column, step)", bx, t);
    }
  }

  // The removal, pixel by pixel, from the board's estimate.
  if (ref.hasEst && !qa && ref.rc != AIS_RSLT_DATARANGE) {
    memcpy(gRemoved.data(), gRaw.data(), kPixels * 2);
    for (int32_t y = 0; y < AH; y++)
      for (int32_t x = 0; x < AW; x++) {
        const size_t i = size_t(y) * W + size_t(x);
        const int32_t d = int32_t(gRaw[i]) + 100 - int32_t(ref.est[i]);
        gRemoved[i] = uint16_t(d < 0 ? 0 : (d > 65535 ? 65535 : d));
      }
    for (size_t i = 0; i < gLevels.size(); i++) {
      const Capture &c = gCaps[i];
      const char *name = Stx_LevelName(gLevels[i]);
      if (!c.hasRemoved) Fail(name, "no removal");
      if (c.removedSame) continue;  // the board's, compared already
      if (memcmp(c.removed.data(), gRemoved.data(), kPixels * 2) != 0) {
        size_t k = 0;
        while (c.removed[k] == gRemoved[k]) k++;
        Fail(name, "removed frame differs from the definition at (column, row)", long(k % W), long(k / W));
      }
    }
  } else if (ref.hasEst) {
    memcpy(gRemoved.data(), gRaw.data(), kPixels * 2);
  }

  // The sigma figures, the label map, the star list, the plate and the
  // results.
  if (ref.hasSigma) {
    const StxSigmaStats want = SigmaByDefinition(gRemoved.data());
    if (!SameSigma(ref.sigma, want)) Fail("board", "sigma figures differ from the two plain passes");
  }
  for (size_t i = 1; i < gLevels.size(); i++) {
    const Capture &c = gCaps[i];
    const char *name = Stx_LevelName(gLevels[i]);
    if (c.hasSigma != ref.hasSigma || c.hasLabels != ref.hasLabels) Fail(name, "stages run differ from the board's");
    if (c.hasLabels && !c.labelsSame && memcmp(c.labels.data(), ref.labels.data(), kPixels * 2) != 0)
      Fail(name, "label map differs from the board's");
    if (memcmp(c.stars.data(), ref.stars.data(), sizeof(StarRec) * STX_STARS_MAX) != 0)
      Fail(name, "star list differs from the board's");
    if (c.plateCnt != ref.plateCnt) Fail(name, "plate count", long(c.plateCnt), long(ref.plateCnt));
    if (memcmp(c.plate, ref.plate, sizeof c.plate) != 0) Fail(name, "plate bytes differ from the board's");
    if (c.r1 != ref.r1 || c.r2 != ref.r2) Fail(name, "focus results differ from the board's");
    for (int k = 0; k < 4; k++)
      if (!(std::isnan(c.foc[k]) && std::isnan(ref.foc[k])) && memcmp(&c.foc[k], &ref.foc[k], sizeof(double)) != 0)
        Fail(name, "focus figures differ from the board's", k);
  }

  // The band search and the read-back check on their own, against plain
  // loops: the removed frame at the input's threshold, and the raw frame
  // against a copy with one pixel changed, in the loader's blocks.
  const uint16_t thr = in.U16(20);
  const size_t flip = size_t(in.U16(22)) * 19u % kPixels;
  memcpy(gCopy.data(), gRaw.data(), kPixels * 2);
  gCopy[flip] = uint16_t(gCopy[flip] ^ (in.At(22) | 1));
  constexpr size_t kBlock = 16384;  // pixels per block of the loader's check
  constexpr size_t kBlocks = (kPixels + kBlock - 1) / kBlock;
  for (int32_t x = 0; x < AW; x++) gBits[size_t(x)] = 0;
  for (int32_t y = 0; y < AH; y++) {
    const uint16_t *row = gRemoved.data() + size_t(y) * W;
    const StxBandBits bit = StxBandBits(1) << (y / STX_BAND);
    for (int32_t x = 0; x < AW; x++)
      if (row[x] > thr) gBits[size_t(x)] |= bit;
  }
  bool sameWant[kBlocks];
  unsigned loWant[kBlocks], hiWant[kBlocks];
  {
    unsigned lo2 = 0xFFFF, hi2 = 0;
    for (size_t b = 0; b < kBlocks; b++) {
      const size_t at = b * kBlock, n = kPixels - at < kBlock ? kPixels - at : kBlock;
      for (size_t j = at; j < at + n; j++) {
        lo2 = gRaw[j] < lo2 ? gRaw[j] : lo2;
        hi2 = gRaw[j] > hi2 ? gRaw[j] : hi2;
      }
      sameWant[b] = flip < at || flip >= at + n;
      loWant[b] = lo2;
      hiWant[b] = hi2;
    }
  }
  static std::vector<StxBandBits> got(AW);
  for (size_t i = 0; i < gLevels.size(); i++) {
    const StxKernels &k = *Stx_KernelsAt(gLevels[i]);
    k.bands(gRemoved.data(), thr, got.data());
    for (int32_t x = 0; x < AW; x++)
      if (got[size_t(x)] != gBits[size_t(x)])
        Fail(k.name, "band words differ from the plain search at (column, threshold)", x, thr);
    unsigned lo1 = 0xFFFF, hi1 = 0;
    for (size_t b = 0; b < kBlocks; b++) {
      const size_t at = b * kBlock, n = kPixels - at < kBlock ? kPixels - at : kBlock;
      const bool same = k.check(gRaw.data() + at, gCopy.data() + at, n, &lo1, &hi1);
      if (same != sameWant[b]) Fail(k.name, "read-back comparison differs at block", long(b));
      if (lo1 != loWant[b] || hi1 != hiWant[b]) Fail(k.name, "read-back range differs at block", long(b));
    }
  }
  return 0;
}
