// Mode 5: four threshold tables built from "thresholdSetting". Each member
// whose value is an object describes one signal:
//
//   "any name": { "ID": "0101001", "SignalName": "batteryVoltage",
//                 "UpValue": "57.5", "UpReconverValue": "56.5", "UpAlarmLevel": "2",
//                 "Up2…", "Low…", "Low2…" likewise }
//
// Each complete limit gives an entry under SignalName with alarm id ID + the
// limit's suffix (001 up, 002 up2, 003 low, 004 low2).
#pragma once

#include <json/value.h>

#include "generic_device/threshold_entry.h"

namespace q816::config {

struct ThresholdTables {
  ThresholdTable up;
  ThresholdTable up2;
  ThresholdTable low;
  ThresholdTable low2;
};

// Builds the tables from nothing; without an object "thresholdSetting" all
// four are empty. A member without a text form where one is needed (an array
// for "ID", say) raises the JSON library's error, and nothing is returned.
ThresholdTables buildThresholdTables(const Json::Value& config);

}  // namespace q816::config
