// How the reference host judges a line and a device over time: a limit on
// repeated failure messages, and the device state reported as events.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace smd::runtime {

// Lets the first `burst` messages of a run of failures through, then one
// per `interval`, each carrying the number held back before it.
class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  RateLimiter(unsigned burst, std::chrono::milliseconds interval);

  // True when a message may go out at `now`; `suppressed` is then the
  // number of messages held back since the last one that went out.
  bool allow(Clock::time_point now, std::uint64_t& suppressed);
  // The line works again: the next failure starts a new burst. Result: the
  // messages held back and not yet reported.
  std::uint64_t reset();

 private:
  unsigned burst_;
  std::chrono::milliseconds interval_;
  unsigned sent_ = 0;
  std::uint64_t held_ = 0;
  Clock::time_point nextAllowed_{};
};

enum class DeviceState { kUnknown, kOk, kStale, kLost };
const char* deviceStateName(DeviceState state);  // "unknown", "ok", "stale", "lost"

// ok       a round completed (the first, or the first after stale)
// stale    a round failed after the device was ok
// lost     `lostAfter` rounds in a row failed
// restored a round completed after the device was lost
class DeviceHealth {
 public:
  explicit DeviceHealth(unsigned lostAfter);

  // The event to report for this round, or an empty text.
  std::string roundCompleted();
  std::string roundFailed();

  DeviceState state() const { return state_; }
  unsigned failuresInRow() const { return failuresInRow_; }
  unsigned lostAfter() const { return lostAfter_; }

 private:
  unsigned lostAfter_;
  DeviceState state_ = DeviceState::kUnknown;
  unsigned failuresInRow_ = 0;
};

}  // namespace smd::runtime
