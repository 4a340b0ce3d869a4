// ais.h - raw frame files, the buffers of a processing run, subframes, and
// the image subsystem's start-up.
//
// A frame file is AIS_FRAME_W x AIS_FRAME_H unsigned 16-bit pixels, little
// endian, row-major, no header ("/mnt/loop/image_%04d.bin" on the board).
#pragma once

#include <cstddef>
#include <cstdint>

// Subframe geometry, set by the subframe command.
extern uint16_t AisSubXvUW, AisSubYvUW, AisSubWvUW, AisSubHvUW;
// Buffers of the run in progress: raw frame, histogram area, output frame.
// They exist only inside one Ais_Sx (the raw frame also inside one
// Ais_ImageFileLoad2) and are null between runs.
extern uint16_t *AisImgInPUW;
extern int32_t *AisImgHistPSD;
extern uint16_t *AisImgOutPUW;

constexpr unsigned AIS_HIST_BYTES = 16384;  // 4,096 signed 32-bit counters

// The loader reads its files through the file entries of the board's table,
// and the run's buffers come from its alloc and release (Bsp/board_ops.h).

// Loads frame file `index` ("/mnt/loop/image_%04d.bin" under the runtime
// root) into `buffer` (AIS_FRAME_BYTES of room). 1 on success, 0 when the
// file could not be opened or a read failed.
//  - A file longer than one frame: only the first frame's worth is read (a
//    console line says so); nothing is ever written beyond one frame.
//  - A file shorter than one frame (odd lengths included): the rest of the
//    buffer is set to 0, so a run on it is deterministic.
//  - The read-back check compares the file with `buffer`, the buffer just
//    filled (the run's raw buffer for both of this module's callers).
int Ais_ImageFileLoad(uint32_t index, uint16_t *buffer);
// The same for a file named by path (the offline extractor); `path` is used
// as given, not mapped under the runtime root.
int Ais_ImageFileLoadPath(const char *path, uint16_t *buffer);
// Allocates the run's buffers, loads frame `index`, runs the pipeline and
// returns its result code; AIS_RSLT_NOIMAGE when the frame could not be
// loaded or a buffer could not be allocated (the pipeline does not run then).
uint32_t Ais_Sx(uint32_t index);
// The same processing run on the frame file `path`, used as given (the
// offline extractor); Ais_Sx is this run on the path of frame `index`.
uint32_t Ais_SxPath(const char *path);
// Loads frame `index` and copies the current subframe into `out`; returns
// the number of bytes written, always width x height x 2. Width and height
// are limited to AIS_SUBFRAME_MAX. Pixels outside the frame, and every pixel
// when the frame could not be loaded, are sent as 0.
uint32_t Ais_ImageFileLoad2(uint32_t index, uint8_t *out);
// Mounts the image store for local use and takes the first capture.
void Ais_Init();
// The module's start state without touching the board: no subframe chosen
// (AisSubXvUW, AisSubYvUW, AisSubWvUW, AisSubHvUW 0). For tests and fuzz
// targets that start every case from a fresh device.
void Ais_ResetState();
