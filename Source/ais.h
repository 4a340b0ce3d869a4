// ais.h - raw frame files, the buffers of a processing run, subframes, and
// the image subsystem's start-up.
#pragma once

#include <cstdint>

// Subframe geometry, set by the subframe command.
extern uint16_t AisSubXvUW, AisSubYvUW, AisSubWvUW, AisSubHvUW;
// Raw frame buffer of the run in progress (stale between runs).
extern uint16_t *AisImgInPUW;

// Loads frame file `index` ("/mnt/loop/image_%04d.bin") into `buffer`
// (AIS_FRAME_BYTES of room). 1 on success, 0 when it could not be read.
int Ais_ImageFileLoad(uint32_t index, uint16_t *buffer);
// The same for a file named by path (the offline extractor); `path` is used
// as given, not mapped under the runtime root.
int Ais_ImageFileLoadPath(const char *path, uint16_t *buffer);
// Allocates the run's buffers, loads frame `index`, runs the pipeline.
uint32_t Ais_Sx(uint32_t index);
// Loads frame `index` and copies the current subframe into `out`; returns
// the number of bytes written.
uint32_t Ais_ImageFileLoad2(uint32_t index, uint8_t *out);
void Ais_Init();
