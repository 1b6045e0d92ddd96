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

// An answer all in at the wake-up may have come sooner, but moving the
// wake-up earlier gains little and a wake-up too early costs calls: it stays
// for a number of rounds, then moves earlier by steps that double after a
// few in a row, so an answer that now comes much sooner is still found
// within a few dozen rounds.
TEST(AnswerTimesTest, AnswersAllInAtTheWakeUpHoldItThenMoveItEarlierFasterAndFaster) {
  AnswerTimes times;
  times.learn(11, 100ms, false);
  for (unsigned i = 0; i < AnswerTimes::kHoldRounds; ++i) {
    times.learn(11, 100ms, true);
    EXPECT_EQ(wakeAfter(times, 11), 100ms) << i;
  }
  Duration previous = wakeAfter(times, 11);
  for (unsigned i = 0; i < AnswerTimes::kAllInBeforeDoubling - 1; ++i) {
    times.learn(11, previous, true);
    EXPECT_EQ(previous - wakeAfter(times, 11), AnswerTimes::kEarlierFirst) << i;
    previous = wakeAfter(times, 11);
  }
  // An answer that now comes after 40 ms instead of 100 ms: found (woken
  // before it) within twenty more rounds, where equal steps would take 3,000.
  int rounds = 0;
  while (wakeAfter(times, 11) > 40ms && rounds < 20) {
    times.learn(11, wakeAfter(times, 11), true);
    ++rounds;
  }
  EXPECT_LE(wakeAfter(times, 11), 40ms) << rounds << " rounds";
  EXPECT_GE(wakeAfter(times, 11), Duration::zero());
  // Read as it came (woken early): the wake-up moves towards the answer,
  // holds there again, and the steps back start small again.
  const Duration found = wakeAfter(times, 11);
  times.learn(11, 41ms, false);
  const Duration back = wakeAfter(times, 11);
  EXPECT_GT(back, found);
  EXPECT_LE(back, 41ms);
  for (unsigned i = 0; i < AnswerTimes::kHoldRounds; ++i) times.learn(11, back, true);
  EXPECT_EQ(wakeAfter(times, 11), back);
  times.learn(11, back, true);
  EXPECT_EQ(wakeAfter(times, 11), back - AnswerTimes::kEarlierFirst);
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
}

}  // namespace
