// time.h - software timers, tick and calendar functions.
#pragma once

#include <cstdint>

struct TimerObj {
  uint32_t id;
  uint32_t repeat;
  uint32_t spare1;
  void (*callback)();
  uint32_t spare2;
  uint32_t period;
  uint32_t countdown;
  TimerObj *prev;
  TimerObj *next;
};

void Time_Init();
