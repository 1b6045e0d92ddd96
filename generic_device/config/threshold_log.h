// Mode 3: the "thresholdSetting" entries are checked and written to the log,
// with the level and value the host keeps for each entry's name. Nothing is
// loaded.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <map>
#include <ostream>
#include <string>

namespace q816::config {

// Reads the host's tables with operator[]: a name they lack is added with 0,
// as the host's own lookups do.
void logThresholdEntries(const Json::Value& config, std::uint32_t dataId,
                         std::map<std::string, int>& signalLevels,
                         std::map<std::string, float>& signalValues, std::ostream& log);

}  // namespace q816::config
