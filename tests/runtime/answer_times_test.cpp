// When the poller wakes for a step's answer, from what the rounds before saw.
#include "smdhost/runtime/answer_times.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using namespace std::chrono_literals;
using smd::runtime::AnswerTimes;
using Duration = AnswerTimes::Duration;

Duration wakeAfter(const AnswerTimes& times, int step) {
  Duration after{};
  EXPECT_TRUE(times.wakeAfter(step, after)) << "step " << step;
  return after;
}

TEST(AnswerTimesTest, AStepIsTimedOnceAnAnswerWasSeenAndEachStepApart) {
  AnswerTimes times;
  Duration after{};
  EXPECT_FALSE(times.wakeAfter(11, after));
  times.learn(11, 40ms, false);
  times.learn(12, 90ms, false);
  EXPECT_EQ(wakeAfter(times, 11), 40ms);
  EXPECT_EQ(wakeAfter(times, 12), 90ms);
  EXPECT_FALSE(times.wakeAfter(13, after));
  // Steps outside the poll sequence's are never timed.
  for (const int step : {-1, AnswerTimes::kSteps, 0x140}) {
    times.learn(step, 10ms, false);
    EXPECT_FALSE(times.wakeAfter(step, after)) << step;
  }
}

// An answer all in at the wake-up may have come sooner: each such answer
// wakes the next round earlier, by steps that double after a few in a row,
// so an answer that now comes much sooner is found within a few rounds.
TEST(AnswerTimesTest, AnswersAllInAtTheWakeUpMoveItEarlierFasterAndFaster) {
  AnswerTimes times;
  times.learn(11, 100ms, false);
  Duration previous = wakeAfter(times, 11);
  for (unsigned i = 0; i < AnswerTimes::kAllInBeforeDoubling - 1; ++i) {
    times.learn(11, previous, true);
    EXPECT_EQ(previous - wakeAfter(times, 11), AnswerTimes::kEarlierFirst) << i;
    previous = wakeAfter(times, 11);
  }
  // An answer that now comes after 40 ms instead of 100 ms: found (woken
  // before it) within twenty rounds, where equal steps would take 3,000.
  int rounds = 0;
  Duration lastAllIn{};
  while (wakeAfter(times, 11) > 40ms && rounds < 20) {
    lastAllIn = wakeAfter(times, 11);
    times.learn(11, lastAllIn, true);
    ++rounds;
  }
  EXPECT_LE(wakeAfter(times, 11), 40ms) << rounds << " rounds";
  EXPECT_GE(wakeAfter(times, 11), Duration::zero());
  // Read as it came (woken early): the wake-up goes back to when the answer
  // was in, as it was read or as the last wake-up that found it all in,
  // whichever is sooner.
  const Duration found = wakeAfter(times, 11);
  times.learn(11, 41ms, false);
  const Duration back = wakeAfter(times, 11);
  EXPECT_GT(back, found);
  EXPECT_EQ(back, std::min<Duration>(41ms, lastAllIn));
}

// Moving the wake-up earlier again at once after a wake-up too early would
// find the answer under way every few rounds, each time at the cost of two
// system calls: the wake-up goes back to the last that found the answer all
// in and stays there for a number of rounds; then the steps earlier start
// small again.
TEST(AnswerTimesTest, AWakeUpTooEarlyGoesBackToTheLastGoodOneAndHoldsThere) {
  AnswerTimes times;
  times.learn(7, 10ms, false);
  times.learn(7, 10ms, true);
  EXPECT_EQ(wakeAfter(times, 7), 10ms - AnswerTimes::kEarlierFirst);
  times.learn(7, 10ms + 300us, false);  // under way at the earlier wake-up
  EXPECT_EQ(wakeAfter(times, 7), 10ms);
  for (unsigned i = 0; i < AnswerTimes::kHoldRounds; ++i) {
    times.learn(7, 10ms, true);
    EXPECT_EQ(wakeAfter(times, 7), 10ms) << i;
  }
  times.learn(7, 10ms, true);
  EXPECT_EQ(wakeAfter(times, 7), 10ms - AnswerTimes::kEarlierFirst);
}

// A step whose answer comes as soon as it ever will finds it under way at
// every try earlier: each such wake-up too early holds the good one twice
// as long as the one before, up to the cap.
TEST(AnswerTimesTest, EachWakeUpTooEarlyHoldsTheGoodOneTwiceAsLong) {
  AnswerTimes times;
  times.learn(7, 10ms, false);
  const unsigned expected[] = {32, 64, 128, 256, 512, 512};
  static_assert(AnswerTimes::kHoldRounds == 32 && AnswerTimes::kHoldCap == 512);
  times.learn(7, 10ms, true);  // tried earlier at once
  for (const unsigned hold : expected) {
    ASSERT_LT(wakeAfter(times, 7), 10ms);
    times.learn(7, 10ms + 300us, false);  // under way at the earlier wake-up
    ASSERT_EQ(wakeAfter(times, 7), 10ms);
    // All in at the good wake-up: held there, then tried earlier again.
    unsigned answers = 0;
    while (answers <= 2 * AnswerTimes::kHoldCap && wakeAfter(times, 7) == 10ms) {
      times.learn(7, 10ms, true);
      ++answers;
    }
    EXPECT_EQ(answers, hold + 1) << "the hold of " << hold;
  }
}

// One slow answer (a retry inside the controller, a busy moment) must not
// make the rounds after it sleep past their answers: it moves the wake-up
// back by a bounded step; a lasting slowdown is followed over a few rounds.
TEST(AnswerTimesTest, ASlowAnswerMovesTheWakeUpBackByABoundedStep) {
  AnswerTimes times;
  times.learn(20, 30ms, false);
  times.learn(20, 400ms, false);
  EXPECT_EQ(wakeAfter(times, 20), 30ms + AnswerTimes::kLaterAtMost);
  int rounds = 1;
  while (wakeAfter(times, 20) < 35ms && rounds < 100) {
    times.learn(20, 35ms, false);
    ++rounds;
  }
  EXPECT_EQ(wakeAfter(times, 20), 35ms);
  EXPECT_EQ(rounds, 10);
  // A sooner answer read as it came is taken as it is.
  times.learn(20, 12ms, false);
  EXPECT_EQ(wakeAfter(times, 20), 12ms);
  // Held at a wake-up that found the answer all in (after one too early),
  // a slow answer moves it back by the bounded step, and it holds there for
  // the shorter hold only.
  AnswerTimes held;
  held.learn(21, 12ms, false);
  held.learn(21, 12ms, true);
  held.learn(21, 12ms + 100us, false);
  ASSERT_EQ(wakeAfter(held, 21), 12ms);
  held.learn(21, 13ms, false);
  const Duration later = 12ms + AnswerTimes::kLaterAtMost;
  EXPECT_EQ(wakeAfter(held, 21), later);
  for (unsigned i = 0; i < AnswerTimes::kHoldAfterSlow; ++i) {
    held.learn(21, later, true);
    EXPECT_EQ(wakeAfter(held, 21), later) << i;
  }
  held.learn(21, later, true);
  EXPECT_EQ(wakeAfter(held, 21), later - AnswerTimes::kEarlierFirst);
}

}  // namespace
