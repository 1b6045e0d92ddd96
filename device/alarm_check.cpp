// The forty boolean alarms of the record, reported under their signal ids.
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>
#include <string>

#include "device/alarm_table.h"
#include "device/q816_305c2.h"

// The rows of the alarm table that the rule file maps, each with its signal
// id and its name as the verdicts carry them: the map's own strings, which
// stay where they are until the map changes. Built again only after the
// alarm map changed (a rule file loaded), before they are read; not per
// round.
void Q816_305C2::ResolveAlarms() {
  // Gathered on the stack, kept at their number: no spare room per device.
  std::array<ResolvedAlarm, q816::kAlarmRows.size()> found{};
  std::size_t count = 0;
  for (const q816::AlarmRow& alarm : q816::kAlarmRows) {
    const auto mapped = alarmSignalIdMap_.find(alarm.name);
    if (mapped == alarmSignalIdMap_.end() || mapped->second.empty()) {
      continue;
    }
    const auto entry = static_cast<std::uint32_t>(mapped - alarmSignalIdMap_.begin());
    found[count++] = ResolvedAlarm{entry, alarm.offset};
  }
  std::vector<ResolvedAlarm>(found.begin(), found.begin() + count).swap(resolvedAlarms_);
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
    const auto& mapped = alarmSignalIdMap_.begin()[alarm.entry];
    const std::string& signalId = mapped.second;
    const std::string& name = mapped.first;
    CheckThresholdBool(kAlarmLevel, signalId, signalId, name, name, active, seq);
  }
}
