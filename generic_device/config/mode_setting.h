// The operating mode b_mode_, from "appSetting" → "b_mode".
#pragma once

#include <json/value.h>

#include <cstdint>
#include <optional>
#include <ostream>

namespace q816::config {

// Modes that load something; every other value loads nothing.
constexpr int kModeRuleFile = 1;         // rule file from ./ini/
constexpr int kModeThresholdLog = 3;     // "thresholdSetting" only logged
constexpr int kModeThresholdTables = 5;  // threshold tables from "thresholdSetting"

// The mode the configuration asks for, or nothing when "appSetting" is not an
// object or carries no "b_mode". A text without a leading number is mode 0.
// A "b_mode" without a text form (array, object) raises the JSON error.
std::optional<int> configuredMode(const Json::Value& config);

// "InitSetting <data id> b_mode_:<mode>"
void logMode(std::ostream& log, std::uint32_t dataId, int mode);

}  // namespace q816::config
