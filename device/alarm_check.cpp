// The forty boolean alarms of the record, reported under their signal ids.
#include <cstdint>
#include <string>

#include "device/alarm_table.h"
#include "device/q816_305c2.h"

// The rows of the alarm table that the rule file maps, each with its signal
// id and its name as the verdicts carry them: the map's own strings, which
// stay where they are until the map changes. Built again only after the
// alarm map changed (a rule file loaded), before they are read; not per
// round.
void Q816_305C2::ResolveAlarms() {
  resolvedAlarms_.clear();
  for (std::size_t row = 0; row < q816::kAlarmRows.size(); ++row) {
    const q816::AlarmRow& alarm = q816::kAlarmRows[row];
    const auto mapped = alarmSignalIdMap_.find(alarm.name);
    if (mapped == alarmSignalIdMap_.end() || mapped->second.empty()) {
      continue;
    }
    resolvedAlarms_.push_back(ResolvedAlarm{alarm.offset, &mapped->second, &mapped->first});
  }
  resolvedGeneration_ = alarmSignalIdMap_.generation();
  alarmsResolved_ = true;
}

void Q816_305C2::RunCheckThreshold() {
  if (b_mode_ != 1 && b_mode_ != 3) {
    return;
  }
  if (!alarmsResolved_ || resolvedGeneration_ != alarmSignalIdMap_.generation()) {
    ResolveAlarms();
  }
  constexpr int kAlarmLevel = 2;
  const auto* record = reinterpret_cast<const std::uint8_t*>(&data_);
  for (const ResolvedAlarm& alarm : resolvedAlarms_) {
    // The whole byte: any non-zero value is an active alarm.
    const bool active = record[alarm.offset] != 0;
    const unsigned short seq = alarmSeq_;
    alarmSeq_ = static_cast<std::uint16_t>(seq + 1);
    CheckThresholdBool(kAlarmLevel, *alarm.signalId, *alarm.signalId, *alarm.name, *alarm.name,
                       active, seq);
  }
}
