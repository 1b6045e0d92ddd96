// The wall clock the framework and its devices read. It is the C library's
// time() unless a program (a test, a replay) puts its own clock in place, so
// that time-dependent behaviour can be driven exactly and without sleeping.
#pragma once

#include <ctime>

namespace smd {

using WallClock = std::time_t (*)();

// Seconds since 1970-01-01 00:00 UTC, from the clock in place.
std::time_t wallNow();

// Puts a clock in place; nullptr restores time(). Returns the previous one.
WallClock setWallClock(WallClock clock);

}  // namespace smd
