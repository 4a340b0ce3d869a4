// time.h - software timers, tick and calendar functions.
//
// A chain of at most 16 software timers driven by a 10 ms tick, a tick and a
// seconds counter, and calendar functions that take a system-time reference
// at a sync and give local time from it. Start-up only empties the chain;
// nothing in this program drives the tick.
#pragma once

#include <cstdint>

// One software timer, owned by its user and linked into the chain while it is
// added. The caller fills period, repeat and callback before Time_TimerAdd.
struct TimerObj {
  uint32_t id;         // given by Time_TimerAdd (1 or more); 0 while not in the chain
  uint32_t repeat;     // firings left: 0 never fires, 1..254 counted down, 255+ for ever
  uint32_t spare1;     // not touched by the time services
  void (*callback)();  // called at each firing; may be null
  uint32_t spare2;     // not touched by the time services
  uint32_t period;     // milliseconds, at least 10
  uint32_t countdown;  // ticks left until the next firing
  TimerObj *prev;      // previous timer in the ring
  TimerObj *next;      // next timer in the ring
};

constexpr uint32_t TIME_TIMERS_MAX = 16;       // timers the chain holds at most
constexpr uint32_t TIME_TICK_MS = 10;          // one tick
constexpr uint32_t TIME_TICKS_PER_S = 100;     // ticks per step of the seconds counter
constexpr uint32_t TIME_REPEAT_FOREVER = 255;  // repeat values from here on never count down

// The chain: a circular, doubly linked ring through next/prev.
struct TimerObjChain {
  uint32_t count;  // timers in the chain, 0..16
  TimerObj *head;  // null when the chain is empty
};
extern TimerObjChain TimerObjChainSt;

// One per tick (10 ms) and one per second; both wrap at 2^32.
extern uint32_t TimeSysTickUD;
extern uint32_t TimeSys1CpsUD;

// A calendar date-time.
struct TimeDate {
  uint32_t year;
  uint32_t month;   // 1..12
  uint32_t day;     // 1..31
  uint32_t hour;    // 0..23
  uint32_t minute;  // 0..59
  uint32_t second;  // 0..59
};

// The system-time reference taken at the last sync; all zero before the first.
struct TimeSync {
  TimeDate ref;       // the reference date-time (the sync's input shifted by its zone)
  int32_t zone;       // hours, from the sync
  uint32_t dst;       // daylight-saving flag from the sync, 0 or 1
  uint32_t syncSecs;  // TimeSys1CpsUD at the sync
  uint32_t spare;     // set to 0 at every sync; nothing reads it
};
extern TimeSync TimeSyncSt;

// Month lengths of a common year; entry 0 is December (stepping back from January).
extern const uint8_t TimeDaysInMonth[13];

// Empties the chain. Counters, TimeSyncSt and the timer objects are untouched.
void Time_Init();
// Links `timer` into the chain; returns its new identifier, or 0 when the
// chain is full (or the object is already linked) and nothing changed.
uint32_t Time_TimerAdd(TimerObj *timer);
// Removes the timer carrying `timer`->id: 1 when one was removed, 0 when none
// carries it. `timer`->id is 0 afterwards either way.
uint32_t Time_TimerDel(TimerObj *timer);
// Restarts the countdown of timer `id` at period / 10: 1 when found, else 0.
uint32_t Time_TimerReset(uint32_t id);
// The timer with identifier `id`, or null.
TimerObj *Time_TimerGetRef(uint32_t id);
// One tick; to be called every 10 ms. Visits each timer that was in the chain
// when the tick began once; a timer removed during the pass is not visited
// after its removal, and a timer added during the pass (by a callback) is
// first visited on the next tick. Not reentrant: a callback must not tick.
void TIM4_IRQHandler();

// Takes a new system-time reference from local date-time `dateTime` in time
// zone `zone` (hours) with daylight saving `dst` (0 or 1).
void Time_SysTimeSync(const TimeDate *dateTime, int32_t zone, uint32_t dst);
// The current local date-time: the reference run on by the seconds counter.
void Time_SysTimeLocal(TimeDate *out);
// `out` = `src` moved forward by `seconds` seconds and `hours` hours (hours
// may be negative, down to -24), in unsigned 32-bit arithmetic. A carry of
// more than one month is counted in lengths of src's month. `out` may be `src`.
void Time_AdjustForTimezone(const TimeDate *src, TimeDate *out, uint32_t seconds, int32_t hours);
// Always 0: this board keeps no power-on day count.
float Time_FractionalDaysSincePowerOn();
