// aisstx.cpp - star extraction pipeline (placeholder until the pipeline lands).
#include "aisstx.h"

uint32_t AisPlateCntUB;

uint32_t Stx_StarXtract(uint16_t *, int32_t *, uint16_t *) { return AIS_RSLT_UNKNOWN; }
void Stx_Init() {}
void Stx_AbortProcessing() {}
