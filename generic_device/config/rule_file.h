// Mode 1: the rule file. It names, per analog signal key, the signal id and
// name the host reports it under ("AI"), and per alarm name the signal id of
// the alarm ("ALARM"):
//
//   [AI]
//   batteryVoltage=0101001001,电池电压      key = signal id "," signal name
//   [ALARM]
//   A相电压告警=0101002001,phase A         name = signal id ["," ignored text]
//
// It is looked for relative to the working directory, by data id before
// device type, in ./ini/ before ./ini/tessan/; ".yaml" names are found but
// never read.
#pragma once

#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "generic_device/threshold_entry.h"

namespace q816::config {

// The eight names tried, in order.
std::vector<std::string> ruleFileCandidates(std::uint32_t dataId, const std::string& deviceType);

// The first candidate that exists (whatever its kind); empty when none does.
std::string findRuleFile(std::uint32_t dataId, const std::string& deviceType);

// Split at the first ','; without one the whole value is id and name.
std::pair<std::string, std::string> splitAiValue(const std::string& value);
// The text before the first ',', or the whole value.
std::string alarmSignalId(const std::string& value);

// Both sections of one file, entries in file order.
struct RuleFile {
  std::vector<std::pair<std::string, std::pair<std::string, std::string>>> ai;
  std::vector<std::pair<std::string, std::string>> alarms;
};

// Reads an INI rule file. Boost's errors pass through: ini_parser_error for
// a file that cannot be read or parsed, ptree_bad_path for a missing "AI" or
// "ALARM" section.
RuleFile readRuleFile(const std::string& path);

// The whole mode-1 step, logged. A file is applied whole or not at all: it is
// read and checked completely before either map changes, and the maps are
// replaced under `lock`. Entries of earlier files stay unless overwritten.
void loadRuleFile(std::uint32_t dataId, const std::string& deviceType, AiSignalMap& aiSignals,
                  AlarmSignalIdMap& alarmSignalIds, std::mutex& lock, std::ostream& log);

}  // namespace q816::config
