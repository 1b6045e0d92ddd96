// The host's part of one device's site configuration: which analog values
// it decodes from the record, its own threshold rules, and the analog report
// settings and signal tables it hands the device.
//
//   "signals":      { "<key>": {"offset": 6, "type": "u16le", "scale": 0.1,
//                              "name": "直流电压", "unit": "V"}, ... }
//   "thresholds":   { "<signal id>": {"upper": 250, "lower": 190, "hysteresis": 2,
//                                     "level": 2}, ... }
//   "reports":      { "<signal id>": {"change": 2, "percent": 5, "periodMinutes": 10}, ... }
//   "signalLevels": { "<name>": 2, ... }
//   "signalValues": { "<name>": 1.5, ... }
#pragma once

#include <map>
#include <string>
#include <vector>

#include <json/value.h>

#include "smdhost/framework/vdevice.h"
#include "smdhost/runtime/host_thresholds.h"
#include "smdhost/runtime/known_members.h"
#include "smdhost/runtime/signal_decoder.h"

namespace smd::runtime {

struct HostSettings {
  std::vector<SignalDefinition> signals;
  std::vector<HostThresholdRule> thresholds;
  std::map<std::string, SMDVDevice::BAOSetting> reports;
  std::map<std::string, int> signalLevels;
  std::map<std::string, float> signalValues;
};

// The members above, which a device's entry in the site configuration may
// hold besides its own.
const MemberNames& hostSettingsMembers();
// The members one entry of the setting `name` ("signals", "thresholds",
// "reports") may have; null for a setting whose entries are plain values.
const MemberNames* hostSettingEntryMembers(const std::string& name);

// Reads the members above from `device` (all optional). A member of an
// entry that is not one of the above is refused, naming the nearest one. False with `error`
// set to one line that starts with `where` and names the member at fault.
bool parseHostSettings(const Json::Value& device, const std::string& where, HostSettings& out,
                       std::string& error);

// Fills the device's report settings and signal tables. A report setting of
// a signal id that already has one keeps its last report time and value.
void applyHostTables(SMDVDevice& device, const HostSettings& settings);

}  // namespace smd::runtime
