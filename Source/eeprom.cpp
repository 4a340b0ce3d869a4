// eeprom.cpp - configuration store (placeholder until the store lands).
#include "eeprom.h"

int Eeprom_Init() { return 0; }
