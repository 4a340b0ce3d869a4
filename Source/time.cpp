// time.cpp - software timers on a 10 ms tick, tick and seconds counters, and
// calendar functions for a system-time reference with a zone shift.
#include "time.h"

TimerObjChain TimerObjChainSt = {0, nullptr};
uint32_t TimeSysTickUD = 0;
uint32_t TimeSys1CpsUD = 0;
TimeSync TimeSyncSt = {};
const uint8_t TimeDaysInMonth[13] = {31, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

namespace {
// The timers a tick in progress has still to visit, taken when the tick
// began. Removing a timer clears its entry, so a callback may delete any
// timer (itself, the head, one not visited yet) without the pass visiting a
// removed object or stopping early; a timer added by a callback has no entry
// and is first visited on the next tick.
TimerObj *TimePassAP[TIME_TIMERS_MAX];
uint32_t TimePassCountUT = 0;

void PassForget(const TimerObj *timer) {
  for (uint32_t i = 0; i < TimePassCountUT; i++)
    if (TimePassAP[i] == timer) TimePassAP[i] = nullptr;
}

bool InChain(const TimerObj *timer) {
  TimerObj *t = TimerObjChainSt.head;
  if (t == nullptr) return false;
  do {
    if (t == timer) return true;
    t = t->next;
  } while (t != TimerObjChainSt.head);
  return false;
}

bool IsLeapYear(uint32_t year) { return (year % 4 == 0) && (year % 100 != 0 || year % 400 == 0); }
}  // namespace

void Time_Init() {
  TimerObjChainSt.count = 0;
  TimerObjChainSt.head = nullptr;
  // A tick in progress (Time_Init from a callback) has nothing left to visit.
  for (uint32_t i = 0; i < TimePassCountUT; i++) TimePassAP[i] = nullptr;
}

uint32_t Time_TimerAdd(TimerObj *timer) {
  if (timer == nullptr || TimerObjChainSt.count + 1 > TIME_TIMERS_MAX) return 0;
  // Linking an object twice would tie the ring into a knot.
  if (InChain(timer)) return 0;

  TimerObj *head = TimerObjChainSt.head;
  if (head == nullptr) {
    timer->next = timer;
    timer->prev = timer;
  } else {
    timer->prev = head;
    timer->next = head->next;
    head->next->prev = timer;
    head->next = timer;
  }
  TimerObjChainSt.count += 1;
  TimerObjChainSt.head = timer;

  // Smallest identifier from count upwards that no other timer carries.
  uint32_t candidate = TimerObjChainSt.count;
  bool taken = true;
  while (taken) {
    taken = false;
    for (TimerObj *t = timer->next; t != timer; t = t->next) {
      if (t->id == candidate) {
        taken = true;
        candidate += 1;
        break;
      }
    }
  }
  timer->id = candidate;
  timer->countdown = timer->period / TIME_TICK_MS;
  return candidate;
}

uint32_t Time_TimerDel(TimerObj *timer) {
  if (timer == nullptr) return 0;
  TimerObj *found = Time_TimerGetRef(timer->id);
  timer->id = 0;
  if (found == nullptr) return 0;

  found->id = 0;
  PassForget(found);
  TimerObjChainSt.count -= 1;
  if (found == TimerObjChainSt.head) {
    if (TimerObjChainSt.count == 0) {
      TimerObjChainSt.head = nullptr;
      return 1;
    }
    TimerObjChainSt.head = found->prev;
  }
  found->prev->next = found->next;
  found->next->prev = found->prev;
  return 1;
}

uint32_t Time_TimerReset(uint32_t id) {
  TimerObj *t = Time_TimerGetRef(id);
  if (t == nullptr) return 0;
  t->countdown = t->period / TIME_TICK_MS;
  return 1;
}

TimerObj *Time_TimerGetRef(uint32_t id) {
  TimerObj *t = TimerObjChainSt.head;
  if (t == nullptr) return nullptr;
  do {
    if (t->id == id) return t;
    t = t->next;
  } while (t != TimerObjChainSt.head);
  return nullptr;
}

void TIM4_IRQHandler() {
  if (TimerObjChainSt.count != 0 && TimerObjChainSt.head != nullptr) {
    uint32_t n = 0;
    TimerObj *t = TimerObjChainSt.head;
    do {
      TimePassAP[n++] = t;
      t = t->next;
    } while (t != TimerObjChainSt.head && n < TIME_TIMERS_MAX);
    TimePassCountUT = n;

    for (uint32_t i = 0; i < n; i++) {
      TimerObj *timer = TimePassAP[i];
      if (timer == nullptr) continue;  // removed earlier in this pass
      timer->countdown -= 1;
      if (timer->countdown != 0 || timer->repeat == 0) continue;
      timer->countdown = timer->period / TIME_TICK_MS;
      if (timer->callback != nullptr) timer->callback();
      // A callback that removed its own timer has taken it out of our hands:
      // its repeat count is no longer ours to count down.
      if (TimePassAP[i] != timer) continue;
      if (timer->repeat < TIME_REPEAT_FOREVER) {
        timer->repeat -= 1;
        if (timer->repeat == 0) Time_TimerDel(timer);
      }
    }
    TimePassCountUT = 0;
  }

  TimeSysTickUD += 1;
  if (TimeSysTickUD % TIME_TICKS_PER_S == 0) TimeSys1CpsUD += 1;
}

void Time_AdjustForTimezone(const TimeDate *src, TimeDate *out, uint32_t seconds, int32_t hours) {
  const TimeDate s = *src;  // out may be src
  // A month outside 1..12 has no length to step by; such a date is passed on
  // as it is rather than read past the month table.
  if (s.month < 1 || s.month > 12) {
    *out = s;
    return;
  }

  const uint32_t t = seconds + s.second;
  out->second = t % 60;
  const uint32_t m = t / 60 + s.minute;
  out->minute = m % 60;
  const uint32_t h = static_cast<uint32_t>(hours) + 24u + m / 60 + s.hour;
  out->hour = h % 24;
  const int32_t carry = static_cast<int32_t>(h / 24) - 1;

  const uint32_t leap = (s.month == 2 && IsLeapYear(s.year)) ? 1 : 0;
  uint32_t monthStep;
  if (carry == -1 && s.day == 1) {
    out->day = TimeDaysInMonth[s.month - 1] + ((s.month == 3 && IsLeapYear(s.year)) ? 1u : 0u);
    monthStep = static_cast<uint32_t>(-1);
  } else {
    const uint32_t len = TimeDaysInMonth[s.month] + leap;
    const uint32_t d = s.day - 1 + static_cast<uint32_t>(carry);
    monthStep = d / len;
    out->day = d % len + 1;
  }
  const uint32_t n = s.month + monthStep + 11;
  out->month = n % 12 + 1;
  out->year = s.year - 1 + n / 12;
}

void Time_SysTimeSync(const TimeDate *dateTime, int32_t zone, uint32_t dst) {
  TimeSyncSt.zone = zone;
  TimeSyncSt.dst = dst;
  const int32_t shift = (dst == 1) ? zone - 1 : zone;
  Time_AdjustForTimezone(dateTime, &TimeSyncSt.ref, 0, shift);
  TimeSyncSt.syncSecs = TimeSys1CpsUD;
  TimeSyncSt.spare = 0;
}

void Time_SysTimeLocal(TimeDate *out) {
  Time_AdjustForTimezone(&TimeSyncSt.ref, out, TimeSys1CpsUD - TimeSyncSt.syncSecs,
                         static_cast<int32_t>(TimeSyncSt.dst) - TimeSyncSt.zone);
}

float Time_FractionalDaysSincePowerOn() { return 0.0f; }
