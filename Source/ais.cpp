// ais.cpp - frame files: loading with a read-back check, the buffers of a
// processing run, subframe cut-outs and the image subsystem's start-up.
#include "ais.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Bsp/board_ops.h"
#include "Bsp/bsp.h"
#include "aisstx.h"
#include "auxdefs.h"
#include "auxwire.h"
#include "console.h"
#include "stxkern.h"

uint16_t AisSubXvUW, AisSubYvUW, AisSubWvUW, AisSubHvUW;
uint16_t *AisImgInPUW;
int32_t *AisImgHistPSD;
uint16_t *AisImgOutPUW;

namespace {

// The file holds little-endian pixels; the buffer holds native ones.
void ToNative(uint16_t *buffer, size_t bytes) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  for (size_t i = 0; i < bytes / 2; i++) buffer[i] = static_cast<uint16_t>((buffer[i] >> 8) | (buffer[i] << 8));
  if (bytes % 2 != 0) buffer[bytes / 2] = static_cast<uint16_t>(buffer[bytes / 2] >> 8);
#else
  (void)buffer;
  (void)bytes;
#endif
}

// Frame file `index` as a path to open: its system path under the runtime root.
std::string FramePath(uint32_t index) { return Bsp_Path(AisFrameSysPath(index)); }

// Second pass over the file against the buffer just filled; `count` is the
// number of bytes that were loaded into it. The file is read in blocks and
// each block compared as a whole; only a block that differs is walked pixel
// by pixel for its report lines. The outcome is that of comparing two bytes
// at a time: the same lines, the same minimum and maximum (taken over the
// pixels whose two bytes were read back), the same stop at a short file.
constexpr size_t kCheckBlock = 32768;  // bytes per read, even

// The comparison and the range of each block are the check kernel of the
// level in use (stxkern.h).
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the check compares the file's bytes as native pixels");

void ReadBackCheck(const char *path, const uint16_t *buffer, long count) {
  CONSOLE_PRINTF("opening file: %s\n", path);
  BoardFile *f = nullptr;
  if (Board_FileOpen(path, BoardFileMode::kRead, &f) != BOARD_OK) {
    CONSOLE_PUTS("Error opening test image file.");
    return;
  }
  const StxCheckFn check = Stx_Kernels().check;
  uint16_t blockUW[kCheckBlock / 2];
  const unsigned char *block = reinterpret_cast<const unsigned char *>(blockUW);
  unsigned minUW = 0xFFFF;
  unsigned maxUW = 0;
  long remaining = count;
  // Stops at one byte left as well: the file may have grown since the load,
  // and the buffer holds nothing beyond `count`.
  while (remaining >= 2) {
    const long offset = count - remaining;
    const size_t want = remaining >= long(kCheckBlock) ? kCheckBlock : size_t(remaining) & ~size_t(1);
    const long read = Board_FileRead(f, blockUW, want);
    const size_t got = read > 0 ? static_cast<size_t>(read) : 0;
    const size_t pairs = got / 2;
    const uint16_t *pix = buffer + offset / 2;
    if (!check(pix, blockUW, pairs, &minUW, &maxUW)) {
      for (size_t i = 0; i < pairs; i++) {
        const unsigned bufUW = pix[i];
        const unsigned fileUW = AuxGetPixel(block, i);
        if (bufUW != fileUW)
          CONSOLE_PRINTF("Read error: %08X: %04X != %04X\n", static_cast<unsigned>(offset + long(2 * i)), bufUW,
                         fileUW);
      }
    }
    remaining -= long(2 * pairs);
    if (got < want) break;
  }
  CONSOLE_PRINTF("Min: %d  Max: %d\n", static_cast<int>(minUW), static_cast<int>(maxUW));
  if (remaining != 0) CONSOLE_PUTS("not all bytes were read...");
  Board_FileClose(f);
}

}  // namespace

int Ais_ImageFileLoadPath(const char *path, uint16_t *buffer) {
  CONSOLE_PRINTF("opening file: %s\n", path);
  BoardFile *f = nullptr;
  if (Board_FileOpen(path, BoardFileMode::kRead, &f) != BOARD_OK) {
    CONSOLE_PUTS("Error opening test image file.");
    return 0;
  }
  const long fileSize = Board_FileSize(f);
  if (fileSize < 0) {
    // Not a file whose length can be taken (or one too long for a long).
    CONSOLE_PUTS(" Read Error!");
    Board_FileClose(f);
    return 0;
  }
  long load = fileSize;
  if (load > static_cast<long>(AIS_FRAME_BYTES)) {
    CONSOLE_PRINTF("   File holds %ld bytes, more than one frame: reading the first %ld\n", fileSize,
                   static_cast<long>(AIS_FRAME_BYTES));
    load = static_cast<long>(AIS_FRAME_BYTES);
  }
  unsigned char *bytes = reinterpret_cast<unsigned char *>(buffer);
  long done = 0;
  while (done < load) {
    // Every pass either moves forward or ends the load: a read that yields
    // nothing is the end of the file or an error, and both end it here.
    const long got = Board_FileRead(f, bytes + done, static_cast<size_t>(load - done));
    if (got <= 0) {
      CONSOLE_PUTS(" Read Error!");
      CONSOLE_PRINTF("not all bytes were read:\n FileSize %ld\n CntUL %ld\n", fileSize, load - done);
      Board_FileClose(f);
      memset(bytes + done, 0, AIS_FRAME_BYTES - static_cast<size_t>(done));
      return 0;
    }
    CONSOLE_PRINTF("Read %ld to buffer\n", got);
    done += got;
  }
  Board_FileClose(f);
  // A short frame: the pixels the file does not cover are 0.
  memset(bytes + done, 0, AIS_FRAME_BYTES - static_cast<size_t>(done));
  ToNative(buffer, static_cast<size_t>(done));

  ReadBackCheck(path, buffer, done);
  return 1;
}

int Ais_ImageFileLoad(uint32_t index, uint16_t *buffer) {
  std::string path = FramePath(index);
  return Ais_ImageFileLoadPath(path.c_str(), buffer);
}

uint32_t Ais_SxPath(const char *path) {
  AisImgInPUW = static_cast<uint16_t *>(Board_Alloc(AIS_FRAME_BYTES));
  AisImgHistPSD = static_cast<int32_t *>(Board_Alloc(AIS_HIST_BYTES));
  AisImgOutPUW = static_cast<uint16_t *>(Board_Alloc(AIS_FRAME_BYTES));

  uint32_t result = AIS_RSLT_NOIMAGE;
  if (AisImgInPUW == nullptr || AisImgHistPSD == nullptr || AisImgOutPUW == nullptr) {
    CONSOLE_PUTS("ERR: Ais_Sx: no memory for the frame buffers");
  } else if (Ais_ImageFileLoadPath(path, AisImgInPUW) != 0) {
    result = Stx_StarXtract(AisImgInPUW, AisImgHistPSD, AisImgOutPUW);
  }

  if (AisImgInPUW != nullptr) Board_Release(AisImgInPUW);
  if (AisImgHistPSD != nullptr) Board_Release(AisImgHistPSD);
  if (AisImgOutPUW != nullptr) Board_Release(AisImgOutPUW);
  AisImgInPUW = nullptr;
  AisImgHistPSD = nullptr;
  AisImgOutPUW = nullptr;
  return result;
}

uint32_t Ais_Sx(uint32_t index) {
  std::string path = FramePath(index);
  return Ais_SxPath(path.c_str());
}

uint32_t Ais_ImageFileLoad2(uint32_t index, uint8_t *out) {
  AisImgInPUW = static_cast<uint16_t *>(Board_Alloc(AIS_FRAME_BYTES));
  bool loaded = false;
  if (AisImgInPUW == nullptr)
    CONSOLE_PUTS("ERR: Ais_ImageFileLoad2: no memory for the frame buffer");
  else
    loaded = Ais_ImageFileLoad(index, AisImgInPUW) != 0;

  CONSOLE_PRINTF("   CCD Subframe: %d,%d, %d,%d\n", AisSubXvUW, AisSubYvUW, AisSubWvUW, AisSubHvUW);

  // The reply buffer holds a subframe of at most AIS_SUBFRAME_MAX squared.
  uint32_t w = AisSubWvUW < AIS_SUBFRAME_MAX ? AisSubWvUW : AIS_SUBFRAME_MAX;
  uint32_t h = AisSubHvUW < AIS_SUBFRAME_MAX ? AisSubHvUW : AIS_SUBFRAME_MAX;
  uint32_t x0 = AisSubXvUW;
  uint32_t y0 = AisSubYvUW;
  if (w > 0 && h > 0 && (x0 + w > AIS_FRAME_W || y0 + h > AIS_FRAME_H))
    CONSOLE_PUTS("   Subframe reaches past the frame edge: pixels outside are 0");

  uint32_t cnt = 0;
  for (uint32_t i = 0; i < h; i++) {
    for (uint32_t j = 0; j < w; j++) {
      uint32_t x = x0 + j;
      uint32_t y = y0 + i;
      uint16_t v = 0;
      if (loaded && x < AIS_FRAME_W && y < AIS_FRAME_H) v = AisImgInPUW[y * AIS_FRAME_W + x];
      AuxPutPixel(out, cnt / 2, v);
      cnt += 2;
    }
  }

  if (AisImgInPUW != nullptr) Board_Release(AisImgInPUW);
  AisImgInPUW = nullptr;
  CONSOLE_PRINTF("Subframe returned %d bytes\n", static_cast<int>(cnt));
  return cnt;
}

void Ais_ResetState() { AisSubXvUW = AisSubYvUW = AisSubWvUW = AisSubHvUW = 0; }

void Ais_Init() {
  Bsp_System(Bsp_ShellPath("/etc/init.d/mount_to_local.sh"));
  // Bounded like every capture: a hung capture program must not keep the
  // device from ever reaching its main loop.
  Bsp_Capture(Bsp_ShellPath(AIS_CAPTURE_PROGRAM) + AisCaptureArgs(6, 1000, true), AisFrameSysPath(6), AIS_FRAME_BYTES,
              1000);
}
