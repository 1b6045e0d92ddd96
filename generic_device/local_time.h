// The local time of a round, from the wall clock in place (smdhost/framework/clock.h),
// so that tests and replays can drive it exactly.
#pragma once

#include <boost/date_time/posix_time/posix_time_types.hpp>

namespace unidata {

// The local date and time of day of the wall clock now, whole seconds.
// Throws std::runtime_error("could not convert calendar time to local time")
// when the C library cannot break the calendar time down.
boost::posix_time::ptime localSecondNow();

}  // namespace unidata
