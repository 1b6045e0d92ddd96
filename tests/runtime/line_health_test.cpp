// Device states from round outcomes, and the limit on failure messages.
#include "smdhost/runtime/line_health.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using smd::runtime::DeviceHealth;
using smd::runtime::DeviceState;
using smd::runtime::RateLimiter;

// "+" a completed round, "-" a failed one; the events in order.
std::vector<std::string> run(unsigned lostAfter, const std::string& rounds) {
  DeviceHealth health(lostAfter);
  std::vector<std::string> events;
  for (char round : rounds) {
    const std::string event = round == '+' ? health.roundCompleted() : health.roundFailed();
    if (!event.empty()) events.push_back(event);
  }
  return events;
}

TEST(DeviceHealthTest, StatesFollowTheRounds) {
  using Events = std::vector<std::string>;
  EXPECT_EQ(run(3, "+++"), (Events{"ok"}));
  EXPECT_EQ(run(3, "+-+"), (Events{"ok", "stale", "ok"}));
  EXPECT_EQ(run(3, "+--+"), (Events{"ok", "stale", "ok"}));
  EXPECT_EQ(run(3, "+---"), (Events{"ok", "stale", "lost"}));
  EXPECT_EQ(run(3, "+-----+"), (Events{"ok", "stale", "lost", "restored"}));
  EXPECT_EQ(run(3, "+---+-"), (Events{"ok", "stale", "lost", "restored", "stale"}));
  // A device never heard from is lost after the same count, never stale.
  EXPECT_EQ(run(3, "--"), (Events{}));
  EXPECT_EQ(run(3, "---+"), (Events{"lost", "restored"}));
  // Counted in a row: a good round in between starts again.
  EXPECT_EQ(run(3, "+--+--+"), (Events{"ok", "stale", "ok", "stale", "ok"}));
  EXPECT_EQ(run(1, "+-+"), (Events{"ok", "lost", "restored"}));
}

TEST(DeviceHealthTest, CountsFailuresInARow) {
  DeviceHealth health(2);
  health.roundCompleted();
  health.roundFailed();
  EXPECT_EQ(health.state(), DeviceState::kStale);
  EXPECT_EQ(health.failuresInRow(), 1u);
  health.roundFailed();
  health.roundFailed();
  EXPECT_EQ(health.state(), DeviceState::kLost);
  EXPECT_EQ(health.failuresInRow(), 3u);
  health.roundCompleted();
  EXPECT_EQ(health.state(), DeviceState::kOk);
  EXPECT_EQ(health.failuresInRow(), 0u);
}

TEST(RateLimiterTest, ABurstThenOnePerIntervalWithTheCountHeldBack) {
  RateLimiter limiter(3, 60000ms);
  const auto t0 = RateLimiter::Clock::time_point{} + 1h;
  std::uint64_t held = 99;
  EXPECT_TRUE(limiter.allow(t0, held));
  EXPECT_EQ(held, 0u);
  EXPECT_TRUE(limiter.allow(t0 + 1s, held));
  EXPECT_TRUE(limiter.allow(t0 + 2s, held));
  // The burst is spent: quiet until 60 s after its last message.
  EXPECT_FALSE(limiter.allow(t0 + 3s, held));
  EXPECT_FALSE(limiter.allow(t0 + 30s, held));
  EXPECT_FALSE(limiter.allow(t0 + 61s, held));
  EXPECT_TRUE(limiter.allow(t0 + 62s, held));
  EXPECT_EQ(held, 3u);
  EXPECT_FALSE(limiter.allow(t0 + 63s, held));
  EXPECT_EQ(limiter.reset(), 1u);
  // After the line recovered, a new run of failures gets a new burst.
  EXPECT_TRUE(limiter.allow(t0 + 64s, held));
  EXPECT_EQ(held, 0u);
}

}  // namespace
