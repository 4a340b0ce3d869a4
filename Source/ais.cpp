// ais.cpp - frame files and subframes (placeholder until the loader lands).
#include "ais.h"
#include "aisstx.h"

uint16_t AisSubXvUW, AisSubYvUW, AisSubWvUW, AisSubHvUW;
uint16_t *AisImgInPUW;

int Ais_ImageFileLoad(uint32_t, uint16_t *) { return 0; }
int Ais_ImageFileLoadPath(const char *, uint16_t *) { return 0; }
uint32_t Ais_Sx(uint32_t) { return AIS_RSLT_NOIMAGE; }
uint32_t Ais_ImageFileLoad2(uint32_t, uint8_t *) { return 0; }
void Ais_Init() {}
