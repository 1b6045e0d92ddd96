#include "smdhost/runtime/answer_times.h"

#include <algorithm>

namespace smd::runtime {

bool AnswerTimes::wakeAfter(int step, Duration& after) const {
  if (step < 0 || step >= static_cast<int>(steps_.size())) return false;
  const Step& known = steps_[static_cast<std::size_t>(step)];
  if (!known.known) return false;
  after = known.after;
  return true;
}

void AnswerTimes::learn(int step, Duration seen, bool allAtWake) {
  if (step < 0 || step >= kSteps) return;
  if (steps_.empty()) steps_.resize(kSteps);
  Step& time = steps_[static_cast<std::size_t>(step)];
  if (allAtWake && time.known) {
    time.good = time.after;
    time.goodKnown = true;
    if (++time.allInRow <= time.held) return;
    time.after = std::max(Duration::zero(), time.after - time.earlier);
    if (time.allInRow >= time.held + kAllInBeforeDoubling) {
      time.earlier = std::min<Duration>(time.earlier * 2, kEarlierCap);
    }
    return;
  }
  time.earlier = kEarlierFirst;
  if (time.known && time.goodKnown && time.after < time.good) {
    // Woken too early while moving earlier: back to the last wake-up that
    // found the answer all in (or to when this one was read in, if sooner),
    // and held there, for twice as long the next time.
    time.after = std::min(time.good, seen);
    time.allInRow = 0;
    time.held = time.hold;
    time.hold = std::min(time.hold * 2, kHoldCap);
    return;
  }
  // The first answer seen (moving earlier starts from the next answer found
  // all in), or one later than a wake-up that had found it all in (held
  // there for a few rounds).
  time.allInRow = time.known ? time.held - kHoldAfterSlow : time.held;
  time.after = time.known ? std::min<Duration>(seen, time.after + kLaterAtMost) : seen;
  time.goodKnown = false;
  time.known = true;
}

}  // namespace smd::runtime
