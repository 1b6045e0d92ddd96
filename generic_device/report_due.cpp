#include "generic_device/report_due.h"

namespace unidata {

bool analogReportDue(const SMDVDevice::BAOSetting& setting, float value, std::time_t now) {
  const float last = setting.lastReportValue;
  bool due = false;
  if (setting.changeEnabled) {
    const float above = last + setting.changeDelta;
    const float below = last - setting.changeDelta;
    due = due || above < value || below > value;
  }
  if (setting.percentEnabled) {
    // Sum, then product, then quotient. A negative last value puts the first
    // bound below the second, so every value lies outside the band.
    const float first = (setting.changePercent + 100.0f) * last / 100.0f;
    const float second = (100.0f - setting.changePercent) * last / 100.0f;
    due = due || first < value || second > value;
  }
  if (setting.periodEnabled) {
    // A double holds every second of the clock and minutes × 60 unrounded.
    const double deadline = static_cast<double>(setting.lastReportTime) +
                            static_cast<double>(setting.periodMinutes) * 60.0;
    due = due || static_cast<double>(now) > deadline;
  }
  return due;
}

}  // namespace unidata
