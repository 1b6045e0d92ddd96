/*
 * Turns the configured threshold objects into four tables keyed by signal name. The builder checks
 * each signal's id and name, then passes every row of one limit list to the same loader, which
 * picks the target table through a member pointer. Incomplete signals and limits are skipped
 * without a log line, while a JSON conversion error leaves the builder and discards what was built
 * so far.
 */
#include "generic_device/config/threshold_tables.h"

#include <string>

#include "generic_device/config/text_values.h"

namespace q816::config {
namespace {

// "Reconver" is how the configuration spells it.
struct Limit {
  const char* value;
  const char* recover;
  const char* level;
  const char* suffix;
  // A pointer to member, so a constant row can name its table before any ThresholdTables object
  // exists.
  ThresholdTable ThresholdTables::*table;
};

constexpr Limit kLimits[] = {
    {"UpValue", "UpReconverValue", "UpAlarmLevel", "001", &ThresholdTables::up},
    {"Up2Value", "Up2ReconverValue", "Up2AlarmLevel", "002", &ThresholdTables::up2},
    {"LowValue", "LowReconverValue", "LowAlarmLevel", "003", &ThresholdTables::low},
    {"Low2Value", "Low2ReconverValue", "Low2AlarmLevel", "004", &ThresholdTables::low2},
};

void loadLimit(const Json::Value& signal, const Limit& limit, const std::string& id,
               const std::string& name, ThresholdTables& tables) {
  const Json::Value& value = signal[limit.value];
  const Json::Value& recover = signal[limit.recover];
  const Json::Value& level = signal[limit.level];
  if (!isPresent(value) || !isPresent(recover) || !isPresent(level)) {
    return;
  }
  // Texts are taken one after the other: an empty one ends the limit before
  // the next is converted.
  const std::string valueText = textOf(value);
  if (valueText.empty()) return;
  const std::string recoverText = textOf(recover);
  if (recoverText.empty()) return;
  const std::string levelText = textOf(level);
  if (levelText.empty()) return;
  // Signals sharing a name share one entry per table, and the last one visited replaces it whole.
  // JsonCpp visits object members in name order, not in the order they were written.
  ThresholdEntry& stored = (tables.*limit.table)[name];
  // ID "0101001" with the "001" suffix gives alarm id "0101001001".
  stored = ThresholdEntry{id + limit.suffix, leadingFloat(valueText), leadingFloat(recoverText),
                          false, leadingInt(levelText)};
  stored.thresholdText();  // made while the table loads, not in a round
}

}  // namespace

ThresholdTables buildThresholdTables(const Json::Value& config) {
  ThresholdTables tables;
  const Json::Value& setting = config["thresholdSetting"];
  if (!isPresent(setting) || !setting.isObject()) {
    return tables;
  }
  for (const Json::Value& signal : setting) {
    if (!signal.isObject()) continue;
    const Json::Value& idMember = signal["ID"];
    if (!isPresent(idMember)) continue;
    const std::string id = textOf(idMember);
    if (id.empty()) continue;
    const Json::Value& nameMember = signal["SignalName"];
    if (!isPresent(nameMember)) continue;
    const std::string name = textOf(nameMember);
    if (name.empty()) continue;
    for (const Limit& limit : kLimits) {
      loadLimit(signal, limit, id, name, tables);
    }
  }
  return tables;
}

}  // namespace q816::config
