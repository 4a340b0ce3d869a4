// time.cpp - time services (placeholder until they land).
#include "time.h"

void Time_Init() {}
