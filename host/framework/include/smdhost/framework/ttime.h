// The host's 7-byte local time stamp, as it ends every device record.
//
//   +0 year (u16, little-endian)  +2 month  +3 day  +4 hour  +5 minute  +6 second
#pragma once

#include <cstdint>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include "smdhost/framework/export.h"

#pragma pack(push, 1)
struct TTime {
  std::uint16_t year;
  std::uint8_t month;
  std::uint8_t day;
  std::uint8_t hour;
  std::uint8_t minute;
  std::uint8_t second;
};
#pragma pack(pop)

static_assert(sizeof(TTime) == 7, "TTime is 7 bytes on the wire and in records");

// The calendar fields of an instant, taken as it stands (no zone conversion).
// A special value (not-a-date-time, infinities) gives all zero fields.
SMD_FRAMEWORK_API TTime get_ttime(boost::posix_time::ptime when);
