#include "generic_device/config/threshold_log.h"

#include <locale>
#include <sstream>

#include "generic_device/config/text_values.h"

namespace q816::config {
namespace {

constexpr const char* kIdentParts[] = {"NMAlarmID", "ID", "SignalNumber"};

// "A1;;2;" — one ';' after every part, present or not.
std::string identification(const Json::Value& entry, const std::string& dataId, std::ostream& log) {
  std::string ident;
  for (const char* part : kIdentParts) {
    const Json::Value& member = entry[part];
    if (isPresent(member)) {
      ident += textOf(member);
    } else {
      writeLine(log, dataId + " " + part + " is missing");
    }
    ident += ';';
  }
  return ident;
}

}  // namespace

void logThresholdEntries(const Json::Value& config, std::uint32_t dataId,
                         std::map<std::string, int>& signalLevels,
                         std::map<std::string, float>& signalValues, std::ostream& log) {
  writeLine(log, "here 1");
  const Json::Value& setting = config["thresholdSetting"];
  if (!isPresent(setting)) {
    return;
  }
  writeLine(log, "here 2");
  const std::string id = std::to_string(dataId);
  // A number or a string has no members to visit. An array's elements have no
  // names, and the lookup by name below then fails with the JSON error.
  for (auto it = setting.begin(); it != setting.end(); ++it) {
    const std::string name = it.name();
    writeLine(log, "here " + name);
    const Json::Value& entry = setting[name];
    if (!entry.isObject()) {
      continue;
    }
    const std::string ident = identification(entry, id, log);
    std::ostringstream line;
    line.imbue(std::locale::classic());
    line << "mobile:" << name << ':' << ident << " level:" << signalLevels[name]
         << " value:" << signalValues[name];
    writeLine(log, line.str());
  }
}

}  // namespace q816::config
