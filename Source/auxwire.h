// auxwire.h - what the device, its tests and the host tools write the same
// way: little-endian fields of requests, replies and the configuration
// record, the pixels of frames and subframes, the name of a frame file and
// the capture program's command line.
// Header-only and free of the board layer, so host code can include it too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

// --- Little-endian fields ---------------------------------------------------------

inline uint16_t AuxGetLE16(const uint8_t *b) {
  return static_cast<uint16_t>(static_cast<unsigned>(b[0]) | static_cast<unsigned>(b[1]) << 8);
}

inline uint32_t AuxGetLE32(const uint8_t *b) {
  return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
         static_cast<uint32_t>(b[3]) << 24;
}

inline void AuxPutLE16(uint8_t *b, uint16_t v) {
  b[0] = static_cast<uint8_t>(v);
  b[1] = static_cast<uint8_t>(v >> 8);
}

inline void AuxPutLE32(uint8_t *b, uint32_t v) {
  for (unsigned i = 0; i < 4; i++) b[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Signed forms: the centre references travel as two's-complement words.
inline int32_t AuxGetLE32s(const uint8_t *b) { return static_cast<int32_t>(AuxGetLE32(b)); }
inline void AuxPutLE32s(uint8_t *b, int32_t v) { AuxPutLE32(b, static_cast<uint32_t>(v)); }

// --- Pixels -------------------------------------------------------------------------

// A frame file, a subframe block on the bus and the host tools' raw frames
// hold 16-bit pixels, low byte first, row after row: pixel i of a block lies
// at bytes 2i and 2i + 1. These two are the only code that knows it.
inline uint16_t AuxGetPixel(const uint8_t *block, size_t i) { return AuxGetLE16(block + 2 * i); }
inline void AuxPutPixel(uint8_t *block, size_t i, uint16_t v) { AuxPutLE16(block + 2 * i, v); }
// The same over char storage (std::string, stream buffers).
inline uint16_t AuxGetPixel(const char *block, size_t i) {
  return AuxGetPixel(reinterpret_cast<const uint8_t *>(block), i);
}
inline void AuxPutPixel(char *block, size_t i, uint16_t v) { AuxPutPixel(reinterpret_cast<uint8_t *>(block), i, v); }

// --- Frame files and the capture program -------------------------------------------

// The capture program, as the board names it (mapped under the runtime root
// by the caller).
constexpr const char *AIS_CAPTURE_PROGRAM = "/home/root/morlith";

// System path of frame file `index`: "/mnt/loop/image_0006.bin" (at least
// four digits, up to ten).
inline std::string AisFrameSysPath(uint32_t index) {
  char name[32];
  snprintf(name, sizeof name, "/mnt/loop/image_%04u.bin", static_cast<unsigned>(index));
  return name;
}

// Arguments of one single-frame capture into frame file `index`, behind the
// program's name: " -c 1 -p 1 -w 1 -n 6 -e 1000". `wait` adds "-w 1".
inline std::string AisCaptureArgs(uint32_t index, unsigned exposureMs, bool wait) {
  char args[64];
  snprintf(args, sizeof args, wait ? " -c 1 -p 1 -w 1 -n %u -e %u" : " -c 1 -p 1 -n %u -e %u",
           static_cast<unsigned>(index), exposureMs);
  return args;
}
