#pragma once

#include <string>

// One verdict that the host's threshold services collected during a round and
// that DoBatchCheckThreshold submits at its end. The plug-in never makes one;
// it only hands the collected list back to the host.
struct rule_value {
  std::string signalId;     // id the verdict is filed under
  std::string alarmId;      // id of the alarm (may equal signalId)
  std::string signalName;   // name of the signal or alarm
  std::string description;  // text shown with the verdict
  int level = 0;            // alarm level
  bool active = false;      // alarm state after this verdict
  bool changed = false;     // true when the state differs from the last verdict
  float value = 0.0f;       // analog value, when the verdict came from one
};
