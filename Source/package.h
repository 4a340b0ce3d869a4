// package.h - the application information record.
#pragma once

#include <cstdint>

struct AppInfo {
  uint32_t marker;    // 0xAA55AA55
  uint32_t constant;  // 0x99999999
  uint16_t build;     // build number
  uint8_t minor;
  uint8_t major;
  uint8_t info[8];
  uint8_t filler[11];  // 0xFF
  uint8_t end;         // 0x00
};
static_assert(sizeof(AppInfo) == 32, "the record is 32 bytes");

extern const AppInfo AppInfoSt;
