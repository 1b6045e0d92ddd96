// The forty boolean alarms of the record, reported under their signal ids.
#include <cstdint>
#include <string>

#include "device/alarm_table.h"
#include "device/q816_305c2.h"

void Q816_305C2::RunCheckThreshold() {
  if (b_mode_ != 1 && b_mode_ != 3) {
    return;
  }
  constexpr int kAlarmLevel = 2;
  const auto* record = reinterpret_cast<const std::uint8_t*>(&data_);
  for (const q816::AlarmRow& row : q816::kAlarmRows) {
    const std::string name = row.name;
    const auto mapped = alarmSignalIdMap_.find(name);
    if (mapped == alarmSignalIdMap_.end() || mapped->second.empty()) {
      continue;
    }
    const std::string signalId = mapped->second;
    // The whole byte: any non-zero value is an active alarm.
    const bool active = record[row.offset] != 0;
    const unsigned short seq = alarmSeq_;
    alarmSeq_ = static_cast<std::uint16_t>(seq + 1);
    CheckThresholdBool(kAlarmLevel, signalId, signalId, name, name, active, seq);
  }
}
