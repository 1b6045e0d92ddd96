// The wall clock the framework and its devices read. It is the C library's
// time() unless a program (a test, a replay) puts its own clock in place, so
// that time-dependent behaviour can be driven exactly and without sleeping.
#pragma once

#include <ctime>
#include "smdhost/framework/export.h"

namespace smd::framework {

using WallClock = std::time_t (*)();

// Seconds since 1970-01-01 00:00 UTC, from the clock in place.
SMD_FRAMEWORK_API std::time_t wallNow();

// Puts a clock in place; nullptr restores time(). Returns the previous one.
SMD_FRAMEWORK_API WallClock setWallClock(WallClock clock);

}  // namespace smd::framework
