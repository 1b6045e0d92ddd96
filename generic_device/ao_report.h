// Analog change reports: absolute band, percentage band, period.
#pragma once

#include <cstdint>
#include <ctime>

#include "generic_device/report_due.h"
#include "smdhost/framework/clock.h"

template <typename Record, typename Base, int TypeCode>
bool UniDataDevice<Record, Base, TypeCode>::CheckAOReport(const std::string& derivedId,
                                                         const std::string& signalId,
                                                         float value) {
  if (aoSettingMap_.empty()) {
    return false;
  }
  auto found = aoSettingMap_.find(signalId);
  if (found == aoSettingMap_.end()) {
    const auto fallback = aoSettingMap_.find(derivedId);
    if (fallback == aoSettingMap_.end()) {
      return false;
    }
    // From here on the signal has its own setting, last report included;
    // the one under the derived id no longer takes part.
    found = aoSettingMap_.emplace(signalId, fallback->second).first;
  }
  SMDVDevice::BAOSetting& setting = found->second;
  const std::time_t now = smd::framework::wallNow();
  if (!unidata::analogReportDue(setting, value, now)) {
    return false;
  }
  setting.lastReportValue = value;
  setting.lastReportTime = static_cast<std::uint32_t>(now);
  this->SMDVDevice::CheckAOReport(signalId, value);
  return true;
}
