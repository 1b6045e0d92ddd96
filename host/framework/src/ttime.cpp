/*
 * Copies a Boost time into a TTime field by field, with no time-zone shift and fractions of a
 * second dropped.
 */
#include "smdhost/framework/ttime.h"

#include <boost/date_time/posix_time/posix_time.hpp>

TTime get_ttime(boost::posix_time::ptime when) {
  TTime stamp{};
  // Not-a-date-time and the infinities have no calendar fields to read, so the stamp goes back as
  // initialised.
  if (when.is_special()) {
    return stamp;
  }
  const auto date = when.date();
  const auto clock = when.time_of_day();
  stamp.year = static_cast<std::uint16_t>(date.year());
  stamp.month = static_cast<std::uint8_t>(date.month().as_number());
  stamp.day = static_cast<std::uint8_t>(date.day());
  stamp.hour = static_cast<std::uint8_t>(clock.hours());
  stamp.minute = static_cast<std::uint8_t>(clock.minutes());
  stamp.second = static_cast<std::uint8_t>(clock.seconds());
  return stamp;
}
