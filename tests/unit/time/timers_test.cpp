// timers_test.cpp - the timer chain, the tick handler and the counters.
#include <gtest/gtest.h>

#include <vector>

#include "time.h"

namespace {

// Order of the ring from the head along next, checked against prev as well.
std::vector<TimerObj *> Ring() {
  std::vector<TimerObj *> order;
  TimerObj *head = TimerObjChainSt.head;
  if (head == nullptr) return order;
  TimerObj *t = head;
  do {
    order.push_back(t);
    EXPECT_EQ(t->next->prev, t) << "ring broken after timer " << t->id;
    t = t->next;
  } while (t != head && order.size() <= 2 * TIME_TIMERS_MAX);
  return order;
}

TimerObj MakeTimer(uint32_t period, uint32_t repeat, void (*cb)() = nullptr) {
  TimerObj t = {};
  t.period = period;
  t.repeat = repeat;
  t.callback = cb;
  return t;
}

class TimersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Time_Init();
    TimeSysTickUD = 0;
    TimeSys1CpsUD = 0;
  }
  void TearDown() override { Time_Init(); }
};

TEST_F(TimersTest, IdentifiersAndVisitingOrder) {
  TimerObj a = MakeTimer(100, 0), b = MakeTimer(100, 0), c = MakeTimer(100, 0);
  EXPECT_EQ(Time_TimerAdd(&a), 1u);
  EXPECT_EQ(Time_TimerAdd(&b), 2u);
  EXPECT_EQ(Time_TimerAdd(&c), 3u);
  EXPECT_EQ(TimerObjChainSt.count, 3u);
  // Newest first, then the previous head's successors, the previous head last.
  EXPECT_EQ(Ring(), (std::vector<TimerObj *>{&c, &a, &b}));
  EXPECT_EQ(a.countdown, 10u);

  EXPECT_EQ(Time_TimerDel(&a), 1u);
  EXPECT_EQ(a.id, 0u);
  // The count is 3 again and 3 is taken: the next free one is 4.
  TimerObj d = MakeTimer(100, 0);
  EXPECT_EQ(Time_TimerAdd(&d), 4u);
  EXPECT_EQ(Time_TimerGetRef(4), &d);
  EXPECT_EQ(Time_TimerGetRef(1), nullptr);
  EXPECT_EQ(Ring(), (std::vector<TimerObj *>{&d, &b, &c}));
}

TEST_F(TimersTest, SeventeenthAddIsRefusedAndChangesNothing) {
  TimerObj timers[TIME_TIMERS_MAX];
  for (uint32_t i = 0; i < TIME_TIMERS_MAX; i++) {
    timers[i] = MakeTimer(10 * (i + 1), 1);
    EXPECT_EQ(Time_TimerAdd(&timers[i]), i + 1);
  }
  const std::vector<TimerObj *> before = Ring();
  TimerObj *headBefore = TimerObjChainSt.head;

  TimerObj extra = MakeTimer(50, 1);
  extra.id = 0;
  extra.countdown = 77;
  extra.next = extra.prev = nullptr;
  EXPECT_EQ(Time_TimerAdd(&extra), 0u);
  EXPECT_EQ(TimerObjChainSt.count, TIME_TIMERS_MAX);
  EXPECT_EQ(TimerObjChainSt.head, headBefore);
  EXPECT_EQ(Ring(), before);
  EXPECT_EQ(extra.id, 0u);
  EXPECT_EQ(extra.countdown, 77u);
  EXPECT_EQ(extra.next, nullptr);
}

TEST_F(TimersTest, AddingALinkedTimerAgainIsRefused) {
  TimerObj a = MakeTimer(100, 0), b = MakeTimer(100, 0);
  Time_TimerAdd(&a);
  Time_TimerAdd(&b);
  const std::vector<TimerObj *> before = Ring();
  EXPECT_EQ(Time_TimerAdd(&a), 0u);
  EXPECT_EQ(a.id, 1u);
  EXPECT_EQ(TimerObjChainSt.count, 2u);
  EXPECT_EQ(Ring(), before);
}

TEST_F(TimersTest, DeletingTheHeadOfThree) {
  TimerObj a = MakeTimer(100, 0), b = MakeTimer(100, 0), c = MakeTimer(100, 0);
  Time_TimerAdd(&a);
  Time_TimerAdd(&b);
  Time_TimerAdd(&c);
  ASSERT_EQ(TimerObjChainSt.head, &c);
  TimerObj *prevOfHead = c.prev;  // b
  ASSERT_EQ(prevOfHead, &b);

  EXPECT_EQ(Time_TimerDel(&c), 1u);
  EXPECT_EQ(TimerObjChainSt.count, 2u);
  EXPECT_EQ(TimerObjChainSt.head, &b);
  EXPECT_EQ(Ring(), (std::vector<TimerObj *>{&b, &a}));
  EXPECT_EQ(c.id, 0u);
  // The removed object's own links are left as they were.
  EXPECT_EQ(c.prev, &b);
  EXPECT_EQ(c.next, &a);

  // Deleting what is no longer there: 0, and the id reads 0.
  EXPECT_EQ(Time_TimerDel(&c), 0u);
  TimerObj stray = MakeTimer(100, 0);
  stray.id = 9;
  EXPECT_EQ(Time_TimerDel(&stray), 0u);
  EXPECT_EQ(stray.id, 0u);

  EXPECT_EQ(Time_TimerDel(&a), 1u);
  EXPECT_EQ(Time_TimerDel(&b), 1u);
  EXPECT_EQ(TimerObjChainSt.count, 0u);
  EXPECT_EQ(TimerObjChainSt.head, nullptr);
  EXPECT_EQ(Time_TimerGetRef(1), nullptr);
}

TEST_F(TimersTest, ResetAndGetRef) {
  EXPECT_EQ(Time_TimerGetRef(1), nullptr);
  EXPECT_EQ(Time_TimerReset(1), 0u);
  TimerObj a = MakeTimer(50, 255);
  Time_TimerAdd(&a);
  TIM4_IRQHandler();
  TIM4_IRQHandler();
  EXPECT_EQ(a.countdown, 3u);
  EXPECT_EQ(Time_TimerReset(a.id), 1u);
  EXPECT_EQ(a.countdown, 5u);
  EXPECT_EQ(Time_TimerReset(a.id + 1), 0u);
  EXPECT_EQ(Time_TimerGetRef(a.id), &a);
}

TEST_F(TimersTest, InitEmptiesTheChainOnly) {
  TimerObj a = MakeTimer(50, 255);
  Time_TimerAdd(&a);
  TimeSysTickUD = 1234;
  TimeSys1CpsUD = 12;
  Time_Init();
  EXPECT_EQ(TimerObjChainSt.count, 0u);
  EXPECT_EQ(TimerObjChainSt.head, nullptr);
  EXPECT_EQ(TimeSysTickUD, 1234u);
  EXPECT_EQ(TimeSys1CpsUD, 12u);
  EXPECT_EQ(a.id, 1u);  // the object itself is not touched
  EXPECT_EQ(Time_FractionalDaysSincePowerOn(), 0.0f);
}

// --- Firing and repeat counts ----------------------------------------------------

std::vector<uint32_t> gFiredAt;
void RecordFiring() { gFiredAt.push_back(TimeSysTickUD + 1); }  // the tick in progress

struct RepeatCase {
  uint32_t repeat, period, ticks;
  std::vector<uint32_t> firedAt;  // tick numbers, 1 = first tick after the add
  bool inChainAfter;
  uint32_t repeatAfter;
};

class RepeatTest : public TimersTest, public ::testing::WithParamInterface<RepeatCase> {};

TEST_P(RepeatTest, FiresAsCounted) {
  const RepeatCase &rc = GetParam();
  gFiredAt.clear();
  TimerObj t = MakeTimer(rc.period, rc.repeat, RecordFiring);
  const uint32_t id = Time_TimerAdd(&t);
  ASSERT_NE(id, 0u);
  for (uint32_t i = 0; i < rc.ticks; i++) TIM4_IRQHandler();
  EXPECT_EQ(gFiredAt, rc.firedAt);
  EXPECT_EQ(Time_TimerGetRef(id) == &t, rc.inChainAfter);
  EXPECT_EQ(t.id, rc.inChainAfter ? id : 0u);
  EXPECT_EQ(TimerObjChainSt.count, rc.inChainAfter ? 1u : 0u);
  EXPECT_EQ(t.repeat, rc.repeatAfter);
}

INSTANTIATE_TEST_SUITE_P(
    Counts, RepeatTest,
    ::testing::Values(RepeatCase{1, 50, 20, {5}, false, 0}, RepeatCase{255, 50, 20, {5, 10, 15, 20}, true, 255},
                      RepeatCase{1000, 30, 10, {3, 6, 9}, true, 1000}, RepeatCase{0, 50, 20, {}, true, 0},
                      RepeatCase{3, 20, 12, {2, 4, 6}, false, 0}, RepeatCase{254, 10, 3, {1, 2, 3}, true, 251},
                      RepeatCase{2, 15, 4, {1, 2}, false, 0}));  // 15 ms rounds down to one tick

TEST_F(TimersTest, ForeverTimerKeepsFiring) {
  gFiredAt.clear();
  TimerObj t = MakeTimer(50, 255, RecordFiring);
  Time_TimerAdd(&t);
  for (int i = 0; i < 5000; i++) TIM4_IRQHandler();
  EXPECT_EQ(gFiredAt.size(), 1000u);
  EXPECT_EQ(t.repeat, 255u);
  EXPECT_EQ(t.countdown, 5u);
}

TEST_F(TimersTest, NullCallbackStillCountsDown) {
  TimerObj t = MakeTimer(20, 2, nullptr);
  Time_TimerAdd(&t);
  for (int i = 0; i < 3; i++) TIM4_IRQHandler();
  EXPECT_EQ(t.repeat, 1u);
  TIM4_IRQHandler();
  EXPECT_EQ(t.id, 0u);
  EXPECT_EQ(TimerObjChainSt.count, 0u);
}

TEST_F(TimersTest, RepeatZeroIsNotReloaded) {
  TimerObj t = MakeTimer(20, 0);
  Time_TimerAdd(&t);
  TIM4_IRQHandler();
  TIM4_IRQHandler();
  EXPECT_EQ(t.countdown, 0u);  // reached 0 without firing, not reloaded
  TIM4_IRQHandler();
  EXPECT_EQ(t.countdown, 0xFFFFFFFFu);
  EXPECT_EQ(t.id, 1u);
}

// --- Changes to the chain during a pass ------------------------------------------

// Four timers firing on every tick; each firing records its index and then
// performs its scripted action.
constexpr int kN = 4;
TimerObj gT[kN];
std::vector<int> gVisits;
struct Action {
  int by;       // the timer whose callback acts (-1: none)
  int del[kN];  // timers it deletes, -1 ends the list
  int add;      // a timer it adds (-1: none)
};
Action gAction;
bool gActed = false;

void Fired(int i) {
  gVisits.push_back(i);
  if (i != gAction.by || gActed) return;
  gActed = true;
  for (int k = 0; k < kN && gAction.del[k] >= 0; k++) Time_TimerDel(&gT[gAction.del[k]]);
  if (gAction.add >= 0) {
    gT[gAction.add] = MakeTimer(10, 255, gT[gAction.add].callback);
    Time_TimerAdd(&gT[gAction.add]);
  }
}
void F0() { Fired(0); }
void F1() { Fired(1); }
void F2() { Fired(2); }
void F3() { Fired(3); }

struct PassCase {
  const char *name;
  int chained;  // timers 0..chained-1 are added, in this order
  Action action;
  std::vector<int> firstTick;   // visits on the tick where the action runs
  std::vector<int> secondTick;  // visits on the next tick
};

class PassTest : public TimersTest, public ::testing::WithParamInterface<PassCase> {};

TEST_P(PassTest, SinglePassOverTheTimersPresentAtItsStart) {
  const PassCase &pc = GetParam();
  void (*cbs[kN])() = {F0, F1, F2, F3};
  for (int i = 0; i < kN; i++) gT[i] = MakeTimer(10, 255, cbs[i]);
  for (int i = 0; i < pc.chained; i++) ASSERT_NE(Time_TimerAdd(&gT[i]), 0u);
  gVisits.clear();
  gAction = pc.action;
  gActed = false;

  TIM4_IRQHandler();
  EXPECT_EQ(gVisits, pc.firstTick);
  gVisits.clear();
  TIM4_IRQHandler();
  EXPECT_EQ(gVisits, pc.secondTick);
  Ring();  // the ring stays consistent
}

// Added 0,1,2: the head is 2 and the visiting order 2, 0, 1.
INSTANTIATE_TEST_SUITE_P(Changes, PassTest,
                         ::testing::Values(PassCase{"HeadDeletesItself", 3, {2, {2, -1}, -1}, {2, 0, 1}, {1, 0}},
                                           PassCase{"HeadDeletesLast", 3, {2, {1, -1}, -1}, {2, 0}, {2, 0}},
                                           PassCase{"LastDeletesHead", 3, {1, {2, -1}, -1}, {2, 0, 1}, {1, 0}},
                                           PassCase{"MiddleDeletesAllOthers", 3, {0, {1, 2, -1}, -1}, {2, 0}, {0}},
                                           PassCase{"MiddleDeletesEveryone", 3, {0, {0, 1, 2, -1}, -1}, {2, 0}, {}},
                                           PassCase{"OnlyTimerDeletesItself", 1, {0, {0, -1}, -1}, {0}, {}},
                                           // A timer added by a callback is first visited on the next tick.
                                           PassCase{"CallbackAdds", 3, {2, {-1}, 3}, {2, 0, 1}, {3, 0, 1, 2}},
                                           // Deleted and added again (a new add) in one tick: not visited again.
                                           PassCase{"DeletedAndReAdded", 3, {2, {0, -1}, 0}, {2, 1}, {0, 1, 2}}),
                         [](const ::testing::TestParamInfo<PassCase> &p) { return std::string(p.param.name); });

TEST_F(TimersTest, CallbackEmptyingTheChainEndsThePass) {
  void (*cbs[kN])() = {F0, F1, F2, F3};
  for (int i = 0; i < 3; i++) {
    gT[i] = MakeTimer(10, 255, cbs[i]);
    Time_TimerAdd(&gT[i]);
  }
  gVisits.clear();
  gAction = {-1, {-1}, -1};
  gActed = false;
  // Timer 2 (the head, visited first) empties the chain outright.
  gT[2].callback = [] {
    gVisits.push_back(2);
    Time_Init();
  };
  TIM4_IRQHandler();
  EXPECT_EQ(gVisits, std::vector<int>{2});
  EXPECT_EQ(TimerObjChainSt.count, 0u);
}

// --- Counters ------------------------------------------------------------------------

TEST_F(TimersTest, SecondsCounterStepsEveryHundredTicks) {
  for (uint32_t tick = 1; tick <= 300; tick++) {
    TIM4_IRQHandler();
    EXPECT_EQ(TimeSysTickUD, tick);
    EXPECT_EQ(TimeSys1CpsUD, tick / 100) << "after tick " << tick;
  }
}

TEST_F(TimersTest, TickCounterWraps) {
  TimeSysTickUD = 0xFFFFFFFFu;
  TimeSys1CpsUD = 7;
  TIM4_IRQHandler();
  EXPECT_EQ(TimeSysTickUD, 0u);
  EXPECT_EQ(TimeSys1CpsUD, 8u);  // 0 is a multiple of 100
}

}  // namespace
