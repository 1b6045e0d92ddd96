#pragma once

#include <map>
#include <string>
#include <tuple>
#include <utility>

// One limit of a signal: alarmId, threshold, recoverValue, alarmActive, alarmLevel.
using ThresholdEntry = std::tuple<std::string, float, float, bool, int>;
// Signal name → limit.
using ThresholdTable = std::map<std::string, ThresholdEntry>;
// Analog signal key → (signal id, signal name).
using AiSignalMap = std::map<std::string, std::pair<std::string, std::string>>;
// Alarm name → signal id.
using AlarmSignalIdMap = std::map<std::string, std::string>;

namespace tentry {
// Element positions of a ThresholdEntry.
constexpr std::size_t kAlarmId = 0;
constexpr std::size_t kThreshold = 1;
constexpr std::size_t kRecoverValue = 2;
constexpr std::size_t kAlarmActive = 3;
constexpr std::size_t kAlarmLevel = 4;
}  // namespace tentry
