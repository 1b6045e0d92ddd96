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
    if (++time.allInRow <= kHoldRounds) return;
    time.after = std::max(Duration::zero(), time.after - time.earlier);
    if (time.allInRow >= kHoldRounds + kAllInBeforeDoubling) {
      time.earlier = std::min<Duration>(time.earlier * 2, kEarlierCap);
    }
    return;
  }
  time.after = time.known ? std::min<Duration>(seen, time.after + kLaterAtMost) : seen;
  time.earlier = kEarlierFirst;
  time.allInRow = 0;
  time.known = true;
}

}  // namespace smd::runtime
