// aisstx.h - star extraction: background, detection, star list, plate, focus.
#pragma once

#include <cstdint>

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

// Number of entries of the plate list.
extern uint32_t AisPlateCntUB;

// Runs the whole pipeline on the caller's buffers; returns a result code.
uint32_t Stx_StarXtract(uint16_t *in, int32_t *hist, uint16_t *out);
void Stx_Init();
void Stx_AbortProcessing();
