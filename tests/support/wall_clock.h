// A wall clock that a test sets by hand, put in place for the life of the
// object (smdhost/framework/clock.h). One at a time: the clock in place is process-wide.
#pragma once

#include <atomic>
#include <ctime>

#include "smdhost/framework/clock.h"

namespace q816test {

class WallClock {
 public:
  explicit WallClock(std::time_t now) {
    now_.store(now);
    previous_ = smd::framework::setWallClock(&read);
  }
  ~WallClock() { smd::framework::setWallClock(previous_); }
  WallClock(const WallClock&) = delete;
  WallClock& operator=(const WallClock&) = delete;

  void set(std::time_t now) { now_.store(now); }
  void advance(std::time_t seconds) { now_.fetch_add(seconds); }
  static std::time_t read() { return now_.load(); }

 private:
  static inline std::atomic<std::time_t> now_{0};
  smd::framework::WallClock previous_ = nullptr;
};

}  // namespace q816test
