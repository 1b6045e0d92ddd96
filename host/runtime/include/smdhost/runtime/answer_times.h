// When each poll step's answer is in, as the rounds before saw it: the
// poller sleeps that long after sending a step's command and then reads the
// whole answer at once.
//
// A wake-up too early costs two more system calls (a wait for the rest and
// its read), one too late costs time. An answer read as it came tells when
// it was in, to within the wake-up's own lateness; one that was all in at
// the wake-up tells only that it came no later, so the next wake-up is a
// little earlier, by a step that doubles after a few such answers in a row,
// until a wake-up finds the answer under way. Then the wake-up goes back to
// the last one that found it all in and stays there for a number of rounds:
// moving it earlier again at once would only find the same answer under way
// every few rounds. Each such wake-up too early doubles that number (up to
// a cap), so that a step whose answer comes as soon as it ever will is not
// tried earlier every few dozen rounds. An answer later than a wake-up that
// had found it all in moves the wake-up back by a bounded step, so that one
// slow answer does not delay the rounds after it, and the wake-up holds
// there for fewer rounds.
#pragma once

#include <chrono>
#include <vector>

namespace smd::runtime {

class AnswerTimes {
 public:
  using Duration = std::chrono::steady_clock::duration;

  // How many answers in a row all in at the wake-up leave it where it is
  // after the first wake-up too early; each one after doubles it, up to
  // kHoldCap.
  static constexpr unsigned kHoldRounds = 32;
  static constexpr unsigned kHoldCap = 512;
  // The same after an answer later than a wake-up that had found it all in:
  // shorter, since the wake-up may now be later than it needs to be.
  static constexpr unsigned kHoldAfterSlow = 16;
  // The step earlier after each answer all in at the wake-up, and how many
  // of them in a row before it doubles (up to kEarlierCap).
  static constexpr std::chrono::microseconds kEarlierFirst{20};
  static constexpr unsigned kAllInBeforeDoubling = 8;
  static constexpr std::chrono::milliseconds kEarlierCap{50};
  // How much later an answer read as it came may move the wake-up at once.
  static constexpr std::chrono::microseconds kLaterAtMost{500};
  // Steps beyond this (a request's own exchange) are not timed.
  static constexpr int kSteps = 64;

  // How long after its command to wake for the step's answer; false when
  // no round has seen the answer yet.
  bool wakeAfter(int step, Duration& after) const;

  // The answer to `step` was in `seen` after its command. `allAtWake`: it
  // was all there at the wake-up that wakeAfter() gave, so it may have come
  // sooner.
  void learn(int step, Duration seen, bool allAtWake);

 private:
  struct Step {
    Duration after{};
    Duration good{};  // the last wake-up that found the answer all in
    Duration earlier{};
    unsigned allInRow = 0;
    unsigned held = kHoldRounds;  // answers all in that the present hold lasts
    unsigned hold = kHoldRounds;  // the same after the next wake-up too early
    bool known = false;
    bool goodKnown = false;
  };
  std::vector<Step> steps_;
};

}  // namespace smd::runtime
