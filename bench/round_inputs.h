// The inputs of a benchmarked round, shared by the in-process benchmarks and
// the probe that loads the built plug-in: the responses of a quiet
// controller, signal ids and keys, the mode 5 configuration and its values.
// Only the device's tables: no device code, so the probe stays free of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <json/value.h>

#include "device/alarm_table.h"
#include "device/poll_table.h"

namespace q816bench {

// Full-size payloads of the eighteen steps, as a quiet controller sends
// them: each byte the low byte of its record offset, alarm bytes zero
// except every fourth of the forty alarms, which stands active.
inline std::vector<std::vector<unsigned char>> roundPayloads() {
  std::vector<std::vector<unsigned char>> payloads;
  for (const q816::PollStep& step : q816::kPollSteps) {
    std::vector<unsigned char> bytes(step.size);
    const bool alarmStep = step.command == q816::Command::kAlarm;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      bytes[i] = alarmStep ? 0 : static_cast<unsigned char>((step.offset + i) & 0xFF);
    }
    payloads.push_back(std::move(bytes));
  }
  for (std::size_t a = 0; a < q816::kAlarmRows.size(); a += 4) {
    const std::uint16_t offset = q816::kAlarmRows[a].offset;
    for (std::size_t s = 0; s < q816::kPollSteps.size(); ++s) {
      const q816::PollStep& step = q816::kPollSteps[s];
      if (offset >= step.offset && offset < step.offset + step.size) {
        payloads[s][offset - step.offset] = 1;
      }
    }
  }
  return payloads;
}

// "0400000000" … : ten characters, so the derived id of mode 1 differs from
// the signal id in characters 3 and 8.
inline std::string signalId(std::size_t i) {
  char text[16];
  std::snprintf(text, sizeof text, "04%08u", static_cast<unsigned>(i));
  return text;
}

inline std::string signalKey(std::size_t i) {
  char text[24];
  std::snprintf(text, sizeof text, "signal%05u", static_cast<unsigned>(i));
  return text;
}

// Mode 5 configuration: `n` signals, each with one limit, the limits taken in
// turn from Up, Up2, Low and Low2, so that the four tables hold n entries
// together. Every second signal's value (see mode5Value) lies beyond its limit.
inline Json::Value mode5Config(std::size_t n) {
  static const char* const kLimits[] = {"Up", "Up2", "Low", "Low2"};
  Json::Value config(Json::objectValue);
  config["appSetting"]["b_mode"] = "5";
  Json::Value& setting = config["thresholdSetting"];
  for (std::size_t i = 0; i < n; ++i) {
    Json::Value signal(Json::objectValue);
    signal["ID"] = signalId(i).substr(0, 7);
    signal["SignalName"] = signalKey(i);
    const std::string limit = kLimits[i % 4];
    const bool upper = i % 4 < 2;
    signal[limit + "Value"] = upper ? "50" : "40";
    signal[limit + "ReconverValue"] = upper ? "48" : "42";
    signal[limit + "AlarmLevel"] = "2";
    setting[signalKey(i)] = signal;
  }
  return config;
}

inline double mode5Value(std::size_t i) {
  const bool upper = i % 4 < 2;
  const bool beyond = i % 2 == 0;
  return upper ? (beyond ? 51.5 : 45.0) : (beyond ? 38.5 : 45.0);
}

}  // namespace q816bench
