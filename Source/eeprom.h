// eeprom.h - the configuration record, kept in a 64-byte file.
#pragma once

#include <cstdint>

int Eeprom_Init();
