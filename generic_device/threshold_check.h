// Threshold tables with hysteresis over the values of signalJson_.
#pragma once

#include <string>
#include <tuple>

#include "generic_device/member_walk.h"
#include "generic_device/signal_text.h"

template <typename Record, typename Base, int TypeCode>
void UniDataDevice<Record, Base, TypeCode>::CheckSignalThresholdMap(ThresholdTable& table,
                                                                   bool upper) {
  unidata::MemberWalk members(signalJson_);
  CheckSignalThresholdMap(table, upper, members);
}

template <typename Record, typename Base, int TypeCode>
template <typename Walk>
void UniDataDevice<Record, Base, TypeCode>::CheckSignalThresholdMap(ThresholdTable& table,
                                                                   bool upper, Walk& members) {
  // The table's keys come in byte order, as the members do: one walk along
  // them, which adds nothing. A missing member is no value.
  // One alarm text for the table: its room is reused.
  std::string alarmText;
  for (auto& [name, entry] : table) {
    const Json::Value* member = members.seek(name);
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
    if (active) {
      unidata::writeLimitAlarmText(upper, valueText, entry.thresholdText(), alarmText);
    } else {
      alarmText.clear();
    }
    this->SMDVDevice::CheckThresholdBool(std::get<tentry::kAlarmLevel>(entry), name,
                                         std::get<tentry::kAlarmId>(entry), valueText, alarmText,
                                         active, 1);
  }
}
