/*
 * Thins out repeated messages and tracks whether a device answers. The caller passes in the time
 * and reports each round's outcome; an empty string back means there is no state change to tell.
 */
#include "smdhost/runtime/line_health.h"

#include <algorithm>

namespace smd::runtime {

RateLimiter::RateLimiter(unsigned burst, std::chrono::milliseconds interval)
    : burst_(burst), interval_(interval) {}

bool RateLimiter::allow(Clock::time_point now, std::uint64_t& suppressed) {
  suppressed = 0;
  if (sent_ < burst_) {
    ++sent_;
    // The last message of the burst starts the interval: with a burst of 3, the third passes and a
    // fourth waits for it. The next one let through reports how many were held.
    if (sent_ == burst_) {
      nextAllowed_ = now + interval_;
    }
    return true;
  }
  if (now < nextAllowed_) {
    ++held_;
    return false;
  }
  suppressed = held_;
  held_ = 0;
  nextAllowed_ = now + interval_;
  return true;
}

std::uint64_t RateLimiter::reset() {
  const std::uint64_t held = held_;
  sent_ = 0;
  held_ = 0;
  nextAllowed_ = Clock::time_point{};
  return held;
}

const char* deviceStateName(DeviceState state) {
  switch (state) {
    case DeviceState::kUnknown: return "unknown";
    case DeviceState::kOk: return "ok";
    case DeviceState::kStale: return "stale";
    case DeviceState::kLost: return "lost";
  }
  return "?";
}

DeviceHealth::DeviceHealth(unsigned lostAfter) : lostAfter_(std::max(1u, lostAfter)) {}

std::string DeviceHealth::roundCompleted() {
  const DeviceState before = state_;
  failuresInRow_ = 0;
  state_ = DeviceState::kOk;
  switch (before) {
    case DeviceState::kOk: return "";
    case DeviceState::kLost: return "restored";
    case DeviceState::kUnknown:
    case DeviceState::kStale: return "ok";
  }
  return "";
}

// With lostAfter 3, failures after an ok round give "stale", "" and "lost"; from unknown the first
// gives "".
std::string DeviceHealth::roundFailed() {
  ++failuresInRow_;
  if (state_ != DeviceState::kLost && failuresInRow_ >= lostAfter_) {
    state_ = DeviceState::kLost;
    return "lost";
  }
  if (state_ == DeviceState::kOk) {
    state_ = DeviceState::kStale;
    return "stale";
  }
  return "";
}

}  // namespace smd::runtime
