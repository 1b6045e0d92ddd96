/*
 * Reads wall time through a replaceable clock, with std::time when none is installed.
 */
#include "smdhost/framework/clock.h"

#include <atomic>

namespace smd::framework {
namespace {
std::atomic<WallClock> installed{nullptr};
}

std::time_t wallNow() {
  // Loaded once, so a concurrent swap cannot null it before the call.
  WallClock clock = installed.load();
  return clock != nullptr ? clock() : std::time(nullptr);
}

WallClock setWallClock(WallClock clock) { return installed.exchange(clock); }

}  // namespace smd::framework
