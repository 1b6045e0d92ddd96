// When an analog value is to be reported under its report setting.
#pragma once

#include <ctime>

#include "smdhost/framework/vdevice.h"

namespace unidata {

// True when the value has left the absolute band or the percentage band
// around the last reported value, or the period has run out at `now`.
// The bands are judged in 32-bit float, as the host computes them, with
// strict comparisons; the period exactly, since a float holds a present-day
// clock only to multiples of 128 s.
bool analogReportDue(const SMDVDevice::BAOSetting& setting, float value, std::time_t now);

}  // namespace unidata
