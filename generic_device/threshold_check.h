// Threshold tables with hysteresis over the values of signalJson_.
#pragma once

#include <string>
#include <tuple>

#include "generic_device/signal_text.h"

template <typename Record, typename Base, int TypeCode>
void UniDataDevice<Record, Base, TypeCode>::CheckSignalThresholdMap(ThresholdTable& table,
                                                                   bool upper) {
  // Read through a const view: looking a signal up must not add it.
  const Json::Value& signals = signalJson_;
  for (auto& [name, entry] : table) {
    // One lookup, which adds nothing: a missing member is no value.
    const Json::Value* member = signals.find(name.data(), name.data() + name.size());
    if (member == nullptr || !member->isNumeric()) {
      continue;
    }
    const float value = member->asFloat();
    const float threshold = std::get<tentry::kThreshold>(entry);
    const float recover = std::get<tentry::kRecoverValue>(entry);
    bool& active = std::get<tentry::kAlarmActive>(entry);
    // Raised at the threshold, cleared at the recovery value. Every
    // comparison with NaN is false, so NaN neither raises nor clears.
    if (upper) {
      active = active ? !(value <= recover) : value >= threshold;
    } else {
      active = active ? !(value >= recover) : value <= threshold;
    }
    const std::string valueText = unidata::numberText(value);
    const std::string alarmText =
        active ? unidata::limitAlarmText(upper, valueText, entry.thresholdText()) : std::string();
    this->SMDVDevice::CheckThresholdBool(std::get<tentry::kAlarmLevel>(entry), name,
                                         std::get<tentry::kAlarmId>(entry), valueText, alarmText,
                                         active, 1);
  }
}
