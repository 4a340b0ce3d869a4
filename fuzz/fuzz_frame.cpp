// fuzz_frame.cpp - fuzz target of the frame loader and the subframe cut:
// arbitrary frame files (short, odd, frame-sized, longer than a frame,
// missing, a directory) and arbitrary subframe geometry, each result compared
// with what the file holds.
//
// Input:
//   byte 0    bits 0-1 the file: 0 the content as given; 1 a frame-sized
//                      file (length adjusted by byte 1) with the content at
//                      its start, the zeros after it a sparse tail (nothing
//                      stored, see fuzz_board.h); 2 the same with the content
//                      at its end, every byte stored;
//                      3 no file (bit 2 clear) or a directory (bit 2 set)
//             bit 3    0: cut a subframe (Ais_ImageFileLoad2)
//                      1: load the frame into a buffer (Ais_ImageFileLoad)
//             bit 4    the frame buffer cannot be allocated
//             bits 5-7 the image index: 0 6 123 9999 10000 65535 2^31-1 2^32-1
//   byte 1    signed length adjustment of a frame-sized file (-64..64 bytes)
//   bytes 2-9 subframe column, row, width, height (16-bit, low byte first)
//   the rest  the file's content
//
// What a load must give: byte k of the frame is byte k of the file while k
// lies within both the file and one frame, and 0 beyond the file; a subframe
// pixel outside the frame, or of a frame that could not be loaded, is 0.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Bsp/board_ops.h"
#include "ais.h"
#include "auxdefs.h"
#include "auxwire.h"
#include "fuzz_board.h"

namespace {

using vfuzz::Fail;

const uint32_t kIndices[8] = {0, 6, 123, 9999, 10000, 65535, 0x7FFFFFFFu, 0xFFFFFFFFu};
constexpr size_t kSubBytes = AIS_SUBFRAME_MAX * AIS_SUBFRAME_MAX * 2;

uint16_t *frameBuf = nullptr;    // Ais_ImageFileLoad's target, exactly one frame
uint8_t *subBuf = nullptr;       // the subframe block, exactly the largest one
const uint8_t *zeros = nullptr;  // one frame of zero bytes

// The frame the file stands for: byte k is src[k] below srcLen, 0 beyond.
// src points into the file itself (or the input), so no frame-sized copy is
// made per input.
const uint8_t *src = nullptr;
size_t srcLen = 0;
uint8_t Expected(size_t k) { return k < srcLen ? src[k] : 0; }

// The board's table with allocation failing: installed for an input whose
// frame buffer cannot be allocated.
void *NoMemory(void *, size_t) { return nullptr; }
BoardOps noMemoryOps;

// The frame file's path below the board's root.
std::string FrameName(uint32_t index) { return AisFrameSysPath(index).substr(1); }

void Clear(const std::string &rel) { vfuzz::mem::Remove(rel); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  vfuzz::BoardRoot();
  vfuzz::QuietConsole();
  // Frames are served from memory (the board's table), into buffers that
  // are reused (its frame pool).
  noMemoryOps = vfuzz::BoardTable();
  noMemoryOps.alloc = NoMemory;
  frameBuf = static_cast<uint16_t *>(malloc(AIS_FRAME_BYTES));
  subBuf = static_cast<uint8_t *>(malloc(kSubBytes));
  zeros = static_cast<const uint8_t *>(calloc(AIS_FRAME_BYTES, 1));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 10) return 0;
  const uint8_t mode = data[0];
  const int kind = mode & 3;
  const bool asDir = (mode & 4) != 0;
  const bool whole = (mode & 8) != 0;
  const bool noMemory = (mode & 0x10) != 0;
  const uint32_t index = kIndices[mode >> 5];
  int adjust = static_cast<int8_t>(data[1]);
  if (adjust < -64) adjust = -64;
  if (adjust > 64) adjust = 64;
  auto u16 = [&](size_t at) { return static_cast<uint16_t>(data[at] | (data[at + 1] << 8)); };
  const uint16_t sx = u16(2), sy = u16(4), sw = u16(6), sh = u16(8);
  const uint8_t *content = data + 10;
  const size_t clen = size - 10;

  // Lay the file out.
  const std::string rel = FrameName(index);
  Clear(rel);
  src = zeros;
  srcLen = 0;
  bool regular = true;
  if (kind == 0) {
    vfuzz::mem::Put(rel, content, clen);
    src = content;
    srcLen = clen < AIS_FRAME_BYTES ? clen : AIS_FRAME_BYTES;
  } else if (kind == 1) {
    const long flen = static_cast<long>(AIS_FRAME_BYTES) + adjust;
    const size_t n = clen < static_cast<size_t>(flen) ? clen : static_cast<size_t>(flen);
    vfuzz::mem::PutSparse(rel, content, n, static_cast<size_t>(flen));
    src = content;
    srcLen = n < AIS_FRAME_BYTES ? n : AIS_FRAME_BYTES;
  } else if (kind == 2) {
    const long flen = static_cast<long>(AIS_FRAME_BYTES) + adjust;
    const size_t n = clen < static_cast<size_t>(flen) ? clen : static_cast<size_t>(flen);
    const long at = flen - static_cast<long>(n);
    uint8_t *file = vfuzz::mem::PutZeros(rel, static_cast<size_t>(flen));
    if (n > 0) std::memcpy(file + at, content, n);
    src = file;
    srcLen = static_cast<size_t>(flen) < AIS_FRAME_BYTES ? static_cast<size_t>(flen) : AIS_FRAME_BYTES;
  } else {
    regular = false;
    if (asDir) vfuzz::mem::MakeDir(rel);
  }

  if (noMemory) Board_OpsInstall(&noMemoryOps);

  if (whole) {
    // Stale bytes from the last input must not survive a load.
    std::memset(frameBuf, 0xA5, AIS_FRAME_BYTES);
    int rc = Ais_ImageFileLoad(index, frameBuf);
    if (regular && rc != 1) Fail("a readable file did not load", rc);
    if (!regular && !asDir && rc != 0) Fail("a missing file loaded", rc);
    const uint8_t *got = reinterpret_cast<const uint8_t *>(frameBuf);
    if (rc == 1 &&
        (std::memcmp(got, src, srcLen) != 0 || std::memcmp(got + srcLen, zeros, AIS_FRAME_BYTES - srcLen) != 0)) {
      size_t k = 0;
      while (got[k] == Expected(k)) k++;
      Fail("loaded frame differs from the file at byte", static_cast<long>(k), got[k]);
    }
  } else {
    AisSubXvUW = sx;
    AisSubYvUW = sy;
    AisSubWvUW = sw;
    AisSubHvUW = sh;
    std::memset(subBuf, 0xA5, kSubBytes);
    const uint32_t cnt = Ais_ImageFileLoad2(index, subBuf);
    const uint32_t w = sw < AIS_SUBFRAME_MAX ? sw : AIS_SUBFRAME_MAX;
    const uint32_t h = sh < AIS_SUBFRAME_MAX ? sh : AIS_SUBFRAME_MAX;
    if (cnt != w * h * 2) Fail("subframe byte count", cnt, w * h * 2);
    // Whether the frame loaded shows in the pixels only; a regular file with
    // memory to load it into always loads.
    const bool loaded = regular && !noMemory;
    size_t k = 0;
    for (uint32_t i = 0; i < h; i++)
      for (uint32_t j = 0; j < w; j++, k += 2) {
        const uint32_t x = sx + j, y = sy + i;
        uint8_t lo = 0, hi = 0;
        if (loaded && x < AIS_FRAME_W && y < AIS_FRAME_H) {
          const size_t at = (static_cast<size_t>(y) * AIS_FRAME_W + x) * 2;
          lo = Expected(at);
          hi = Expected(at + 1);
        }
        if (subBuf[k] != lo || subBuf[k + 1] != hi)
          Fail("subframe pixel differs (column, row)", static_cast<long>(x), static_cast<long>(y));
      }
    for (size_t r = cnt; r < kSubBytes; r++)
      if (subBuf[r] != 0xA5) Fail("subframe wrote past its count", static_cast<long>(r));
  }
  if (AisImgInPUW != nullptr) Fail("raw frame buffer left set after the call");

  if (noMemory) Board_OpsInstall(&vfuzz::BoardTable());
  Clear(rel);
  return 0;
}
